// The search's pure parts: what a text asks of the indexes, the joins index's terms, and
// which path a store's figures choose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/search.h"

namespace tesmira::db::detail {

// Found by the test framework next to the types.
inline std::ostream& operator<<(std::ostream& os, const SearchQuery& q) {
  auto text = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("nullopt"); };
  return os << "{" << q.pattern << ", " << text(q.trigrams) << ", " << text(q.joins) << "}";
}

inline std::ostream& operator<<(std::ostream& os, const SearchPlan& p) {
  return os << "{path " << static_cast<int>(p.path) << ", " << p.parts << " parts}";
}

}  // namespace tesmira::db::detail

namespace tesmira::testing {
namespace {

using db::detail::SearchPath;
using db::detail::SearchPlan;
using db::detail::SearchQuery;

constexpr std::size_t kLikeLimit = 50'000;

TEST(SearchQuery, TheIndexQueriesOfATextSelectEveryRowLikeCanMatch) {
  struct Case {
    std::string text;
    std::optional<std::string> trigrams, joins;
    std::string folded = "";  // when the text changes
  };
  const std::vector<Case> cases = {
      {"sol", "\"sol\"", std::nullopt},
      {"so", std::nullopt, std::nullopt},  // no trigram: the scan
      // Side by side, the last one reaching the end; sorted by bytes ("á" after "o").
      {"paella", "\"lla\" \"pae\"", std::nullopt},
      // Folded first: case and accents off, on the pattern and the indexes' queries alike.
      {"azafrán", "\"aza\" \"fra\" \"ran\"", std::nullopt, "azafran"},
      {"ÑANDÚ", "\"nan\" \"ndu\"", std::nullopt, "nandu"},
      {"Straße", "\"ass\" \"sse\" \"str\"", std::nullopt, "strasse"},  // characters, not bytes
      {"ça va", "\" va\" \"ca \"", "\"61766361\"*", "ca va"},
      {"aaaaaa", "\"aaa\"", std::nullopt},  // each trigram once
      // Wildcards split the literal pieces; a piece shorter than three gives nothing.
      {"ni_o", std::nullopt, std::nullopt},
      {"arroz%azafrán", "\"arr\" \"aza\" \"fra\" \"ran\" \"roz\"", std::nullopt, "arroz%azafran"},
      {"so%na", std::nullopt, std::nullopt},
      {"%%sol%%", "\"sol\"", std::nullopt},
      // Quotes are doubled inside an FTS5 string; operators stay text.
      {"\"hola\"", "\"\"\"ho\" \"la\"\"\"", std::nullopt},
      {"NEAR(a", "\"nea\" \"r(a\"", std::nullopt, "near(a"},
      // LIKE reads up to a NUL; a text that is not UTF-8 has no pieces.
      {std::string("sol\0luna", 8), "\"sol\"", std::nullopt},
      {"sol\xff", std::nullopt, std::nullopt},
      // A space reaching three characters each side: its exact term.
      {"mar sol", "\" so\" \"mar\" \"sol\"", "\"7273616f6d6c\""},
      {"Sol Luna", "\" lu\" \"sol\" \"una\"", "\"6c6c6f75736e\"", "sol luna"},
      {"AÑO niño", "\" ni\" \"ano\" \"ino\"", "\"6f6e6e69616e\"", "ano nino"},
      // Fewer: a prefix of the text's term, when it reaches four characters.
      {"ol lu", "\" lu\" \"ol \"", "\"6c6c6f75\"*"},
      {"o s", "\"o s\"", std::nullopt},
      {"sol %", "\"ol \" \"sol\"", std::nullopt},  // nothing after the space within its piece
      // The three longest terms, in the text's order among equals.
      {"aaa bbb ccc ddd eee", "\" bb\" \" ee\" \"aaa\" \"b c\" \"cc \" \"ddd\" \"eee\"",
       "\"616261626162\" \"626362636263\" \"636463646364\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::detail::build_search_query(c.text, kLikeLimit),
              (SearchQuery{"%" + (c.folded.empty() ? c.text : c.folded) + "%", c.trigrams, c.joins}));
  }
}

TEST(SearchQuery, APatternBeyondTheLikeLimitAsksNoIndex) {
  EXPECT_EQ(db::detail::build_search_query("sol luna", 10),
            (SearchQuery{"%sol luna%", "\" lu\" \"sol\" \"una\"", "\"6c6c6f75736e\""}));
  EXPECT_EQ(db::detail::build_search_query("sol luna", 9),
            (SearchQuery{"%sol luna%", std::nullopt, std::nullopt}));
}

TEST(SearchQuery, ALongTextAsksABoundedSpreadOfItsTrigrams) {
  std::string text;
  for (char c = 'a'; c <= 'z'; ++c) text += std::string(3, c);
  for (char c = 'a'; c <= 'z'; ++c) text += std::string(1, c) + "é" + c;
  const auto q = db::detail::build_search_query(text, kLikeLimit);
  ASSERT_TRUE(q.trigrams);
  EXPECT_EQ(std::count(q.trigrams->begin(), q.trigrams->end(), ' ') + 1, 24);
  EXPECT_EQ(q.trigrams->substr(0, 5), "\"aaa\"");  // the spread starts at the smallest
}

// What a letter is searched as: its case folding without its accents, in any script the
// marks reach, every other character as it is.
TEST(SearchFold, ALetterIsItsCaseFoldingWithoutItsAccents) {
  struct Case {
    std::string text, folded;
  };
  const std::vector<Case> cases = {
      {"Á À Ä Â Ã Å Ā Ą Ǻ Ạ a A", "a a a a a a a a a a a a"},
      {"ñÑ çÇ ÿŸ ęĘ őŐ", "nn cc yy ee oo"},
      {"PÁRRAFO párrafo parrafo", "parrafo parrafo parrafo"},
      {"ß ẞ ﬁ ﬀ", "ss ss fi ff"},                  // full folding: one letter gives two
      {"İstanbul ǅ ǈ", "istanbul ǆ ǉ"},            // dotted I loses its dot; digraphs only fold case
      {"a\u0301 n\u0303 e\u0301\u0302", "a n e"},  // decomposed: the marks go
      {"\u0301\u20d7x", "x"},                      // a mark alone gives nothing
      {"Ωμέγα ΐ Ё й", "ωμεγα ι е и"},
      {"ø æ ł đ Œ", "ø æ ł đ œ"},  // letters of their own, not marked ones
      {"Ａ 𐐀 한 が", "ａ 𐐨 한 が"},
      {"50% a_b \"x\" ()", "50% a_b \"x\" ()"},
      {"\xff\xc3 \xc0\xaf \xed\xa0\x80 \xc3\xa1", "\xff\xc3 \xc0\xaf \xed\xa0\x80 a"},  // not UTF-8: kept
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(db::search_fold(c.text), c.folded) << c.text;
}

// The message's terms, and a query's term is one of them or a prefix of one: a query's
// space sees only the characters of its literal piece.
TEST(SearchQuery, AQuerysJoinTermIsAPrefixOfTheTermsOfTheTextsItMatches) {
  struct Case {
    std::string text, terms;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"sol", ""},
      {"a b", "6162"},
      {"a b c", "6162 626320"},
      {"a  b", "6120 206261"},
      {" ab", ""},  // nothing before the space
      {"ab ", "62"},
      {"Sol Luna", "6c6c6f75736e"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::search_join_terms(c.text), c.terms) << c.text;

  struct Match {
    std::string query, text;
  };
  const std::vector<Match> matches = {
      {"ol lu", "el sol luminoso"}, {"ol luna", "El SOL LUNA"},     {"año pas", "el año pasado"},
      {"ar so%", "mar sol"},        {"odo del añ", "todo del año"},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(m.query);
    const auto q = db::detail::build_search_query(m.query, kLikeLimit);
    ASSERT_TRUE(q.joins);
    std::string term = q.joins->substr(1, q.joins->find('"', 1) - 1);
    const std::string terms = " " + db::search_join_terms(m.text);
    EXPECT_NE(terms.find(" " + term), std::string::npos) << *q.joins << " in" << terms;
  }
}

// The store's default figures: the scan in parts of 1,500 chats, the index paths of 1,000
// candidates, at most eight; the walk past three candidates per chat.
TEST(SearchPlan, TheCheaperPathForTheStoresFigures) {
  struct Case {
    const char* why;
    std::int64_t chats, messages;
    double candidates;
    bool by_joins;
    unsigned most;
    SearchPlan plan;
  };
  const std::vector<Case> cases = {
      {"no index to use", 10'000, 1'000'000, -1, false, 8, {SearchPath::kScan, 6}},
      {"few candidates", 10'000, 1'000'000, 100, false, 8, {SearchPath::kTrigrams, 1}},
      {"none", 10'000, 1'000'000, 0, false, 8, {SearchPath::kTrigrams, 1}},
      {"below 4,000 always pays", 2'000, 3'000, 3'999, false, 8, {SearchPath::kTrigrams, 3}},
      {"a small store scans", 10, 100, 5'000, false, 8, {SearchPath::kScan, 1}},
      // Break-even: sqrt(10,000 x 1,000,000 x 8 / (3 x 6)), about 66,700 candidates.
      {"under two per chat", 10'000, 1'000'000, 20'000, false, 8, {SearchPath::kTrigrams, 8}},
      {"the joins index", 10'000, 1'000'000, 20'000, true, 8, {SearchPath::kJoins, 8}},
      {"five per chat walks", 10'000, 1'000'000, 50'000, false, 8, {SearchPath::kWalkChats, 8}},
      {"joins never walk", 10'000, 1'000'000, 50'000, true, 8, {SearchPath::kJoins, 8}},
      {"past break-even", 10'000, 1'000'000, 70'000, false, 8, {SearchPath::kScan, 6}},
      // One connection: break-even sqrt(10,000 x 1,000,000 / 3), about 57,700.
      {"one piece", 10'000, 1'000'000, 50'000, false, 1, {SearchPath::kWalkChats, 1}},
      {"one piece, past break-even", 10'000, 1'000'000, 60'000, false, 1, {SearchPath::kScan, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    db::detail::StoreFigures f;
    f.chats = c.chats;
    f.messages = c.messages;
    f.candidates = c.candidates;
    f.by_joins = c.by_joins;
    EXPECT_EQ(db::detail::choose_search_plan(f, db::SearchParts{}, c.most), c.plan);
  }
}

}  // namespace
}  // namespace tesmira::testing
