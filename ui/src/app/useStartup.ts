// Start-up: every first read at once, then the screen to show.
import { useEffect, useRef, useState } from "react";
import { prepareSidebarList } from "../features/sidebar/Sidebar";
import * as api from "../lib/commands";
import { chooseStartupModel, downloadEntryFromPartial } from "./logic";
import type { useChats } from "./useChats";
import type { useEngine } from "./useEngine";
import type { useModels } from "./useModels";

interface Areas {
  showError: (e: unknown) => void;
  setShowOnboarding: (on: boolean) => void;
  engine: Pick<ReturnType<typeof useEngine>, "setEngine">;
  models: ReturnType<typeof useModels>;
  chats: ReturnType<typeof useChats>;
}

// Answers whether start-up is still under way. Runs once: `areas` is read on the first render only.
export function useStartup(areas: Areas): boolean {
  const [isBooting, setIsBooting] = useState(true);
  const first = useRef(areas);
  const booted = useRef(false);
  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    const { showError, setShowOnboarding, engine, models, chats } = first.current;
    void (async () => {
      try {
        const [hw, st, recommended, full, local, space, eng, partials, fl, ch] = await Promise.all([
          api.getHardwareInfo(),
          api.getSettings(),
          api.getRecommendedModels(),
          api.getFullCatalog(),
          api.listLocalModels(),
          api.getDiskSpaceInfo(),
          api.getEngineStatus(),
          api.listPartialDownloads(),
          api.listFolders(),
          api.listChats(),
        ]);
        models.setHardware(hw);
        models.setSettings(st);
        models.setRecommendedModels(recommended);
        models.setFullCatalog(full);
        models.setLocalModels(local);
        models.setDisk(space);
        engine.setEngine(eng);
        chats.setFolders(fl);
        chats.setChats(ch);
        // Progress events that arrived meanwhile are newer than the partial files.
        models.setDownloads((seen) => ({
          ...Object.fromEntries(partials.map((p) => [p.modelId, downloadEntryFromPartial(p)])),
          ...seen,
        }));
        models.setSelectedModelId(chooseStartupModel(eng, st, local));
        // The first-run screen is for a first run: with chats kept, the main layout shows
        // them even when no model is left.
        if (!hw.isCompatible || (local.length === 0 && ch.length === 0)) {
          setShowOnboarding(true);
        } else if (ch.length > 0) {
          const firstChat = ch[0].id;
          chats.setActiveChatId(firstChat);
          const loading = api.getChatMessages(firstChat);
          // The sidebar's rows are built while the messages are on their way.
          prepareSidebarList(ch, fl);
          const loaded = await loading;
          if (chats.activeChatRef.current === firstChat) chats.setMessages(loaded);
        }
      } catch (e) {
        showError(e);
      } finally {
        setIsBooting(false);
      }
    })();
  }, []);
  return isBooting;
}
