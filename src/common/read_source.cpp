/*
 * Opens a regular file as a counted stream, choosing by its first four bytes between reading it
 * directly and reading one entry of a .zip. Both sources supply only fill(); the shared
 * underflow() asks it for a block once the reader has used up the last one. The descriptor's owner
 * changes on the way: from UniqueFd to FileSource, or to a stdio stream and then the libzip
 * archive that ZipSource closes.
 */
#include "common/read_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "common/files.h"

namespace tesmira {

ReadSource::int_type ReadSource::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::int64_t n = fill(buffer_.get(), kBlock);
  if (n <= 0) return traits_type::eof();
  // The whole block is counted at once; consumed() takes off what the reader has not reached, so
  // after 100 bytes of a full first block it answers 100.
  consumed_ += static_cast<std::uint64_t>(n);
  setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
  return traits_type::to_int_type(*gptr());
}

namespace {

class FileSource final : public ReadSource {
 public:
  FileSource(UniqueFd fd, std::uint64_t size) : ReadSource(size), fd_(std::move(fd)) {}

 private:
  std::int64_t fill(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      // A signal that arrives before any byte is read is not an error; the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  UniqueFd fd_;
};

class ZipSource final : public ReadSource {
 public:
  ZipSource(zip_t* archive, zip_file_t* file, std::uint64_t size)
      : ReadSource(size), archive_(archive), file_(file) {}
  ~ZipSource() override {
    // The entry is read through the archive, so it is closed first. Discarding closes the archive
    // without writing to it.
    zip_fclose(file_);
    zip_discard(archive_);
  }

 private:
  std::int64_t fill(char* buffer, std::size_t size) override { return zip_fread(file_, buffer, size); }
  zip_t* archive_;
  zip_file_t* file_;
};

std::string zip_problem(zip_error_t* error) {
  // Copied before zip_error_fini, which may free the text.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

Result<std::unique_ptr<ReadSource>> open_zip_entry(const std::filesystem::path& file, UniqueFd fd,
                                                   const char* entry) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive's source owns the stream from here, and closes it.
  FILE* stream = ::fdopen(fd.get(), "rb");
  // Released only once the stream holds the descriptor; if fdopen fails, UniqueFd still closes it.
  if (stream) fd.release();
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (!source) return err("El archivo .zip no se pudo leer: " + zip_problem(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // A failed open leaves the source with the caller; after success the archive owns it.
    zip_source_free(source);
    return err("El archivo .zip está dañado: " + zip_problem(&error));
  }
  zip_error_fini(&error);
  const std::string wanted = entry;
  std::int64_t best = -1;
  std::size_t best_length = 0;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    const std::string_view n(name);
    // A '/' must come just before the name: for data.json, old/data.json matches but mydata.json
    // does not.
    const bool match = n == wanted || (n.size() > wanted.size() && n.ends_with(wanted) &&
                                       n[n.size() - wanted.size() - 1] == '/');
    // Entries of equal length keep the earlier one.
    if (match && (best < 0 || n.size() < best_length)) {
      best = i;
      best_length = n.size();
    }
  }
  if (best < 0) {
    zip_discard(archive);
    return err("El archivo .zip " + path_text(file.filename()) + " no contiene " + wanted + ".");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  zip_stat_index(archive, static_cast<zip_uint64_t>(best), 0, &stat);
  zip_file_t* opened = zip_fopen_index(archive, static_cast<zip_uint64_t>(best), 0);
  if (!opened) {
    // Copied before the discard, since the text belongs to the archive.
    const std::string text = zip_strerror(archive);
    zip_discard(archive);
    return err("No se pudo abrir " + wanted + " dentro del .zip: " + text);
  }
  // Without a recorded size, total() is 0.
  return std::unique_ptr<ReadSource>(
      std::make_unique<ZipSource>(archive, opened, (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0));
}

}  // namespace

Result<std::unique_ptr<ReadSource>> open_read_source(const std::filesystem::path& file, const char* entry) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err("No se pudo abrir el archivo " + path_text(file) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return err("No se pudo abrir el archivo " + path_text(file) + ": no es un archivo");
  char magic[4] = {};
  // pread leaves the file offset at 0, so the chosen source still reads from the first byte. A
  // file under four bytes is taken as plain.
  const ssize_t n = ::pread(fd.get(), magic, sizeof(magic), 0);
  if (n == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0) return open_zip_entry(file, std::move(fd), entry);
  return std::unique_ptr<ReadSource>(
      std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

}  // namespace tesmira
