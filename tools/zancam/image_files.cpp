// SPDX-License-Identifier: MIT
#include "image_files.hpp"

#include <fcntl.h>
#include <fitsio.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "interrupt.hpp"
#include "options.hpp"

namespace zancam {
namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string fits_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// The mem driver writes whole 2880-byte blocks; the file ends after the
// last block of the only HDU's data.
size_t fits_size(fitsfile* fits) {
  LONGLONG head = 0, data = 0, end = 0;
  int status = 0;
  fits_get_hduaddrll(fits, &head, &data, &end, &status);
  return static_cast<size_t>((end + 2879) / 2880 * 2880);
}

}  // namespace

OutputFile::OutputFile(std::string path, bool overwrite)
    : path_(std::move(path)), overwrite_(overwrite) {
  struct stat info {};
  // lstat: a symbolic link to nowhere is there too, and would make the final
  // link() fail after the exposure.
  if (lstat(path_.c_str(), &info) == 0) {
    struct stat target {};
    if (stat(path_.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
      throw Failure("output " + path_ + " is a directory");
    if (!overwrite_) {
      if (S_ISLNK(info.st_mode) && stat(path_.c_str(), &target) != 0)
        throw Failure("output " + path_ +
                      " is a symbolic link to nothing (use --overwrite to replace it)");
      throw Failure("output " + path_ + " exists (use --overwrite to replace it)");
    }
  }
  const auto slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (base.empty()) throw Failure("output " + path_ + " names no file");
  const long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  const size_t longest = name_max > 0 ? static_cast<size_t>(name_max) : 255;
  if (base.size() > longest) {
    errno = ENAMETOOLONG;
    throw Failure(system_error("cannot write", path_));
  }
  // The temporary name is only ours: cut to fit, it never makes a legal name
  // too long.
  constexpr size_t kDecoration = sizeof(".") - 1 + sizeof(".partXXXXXX") - 1;
  const std::string stem = base.substr(0, longest > kDecoration ? longest - kDecoration : 1);
  temp_path_ = dir + "." + stem + ".partXXXXXX";
  std::vector<char> name(temp_path_.begin(), temp_path_.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw Failure(system_error("cannot write", path_));
  temp_path_ = name.data();
  registration_ = std::make_unique<interrupt::TempRegistration>(temp_path_);
}

std::unique_ptr<OutputFile> OutputFile::standard_output() {
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->path_ = "-";
  file->to_stdout_ = true;
  return file;
}

OutputFile::~OutputFile() {
  if (to_stdout_) return;
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_path_.c_str());
}

void OutputFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (to_stdout_) {
    held_.append(bytes, size);
    return;
  }
  while (size > 0) {
    const ssize_t done = ::write(fd_, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw Failure(system_error("cannot write", path_));
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

void OutputFile::commit() {
  if (to_stdout_) {
    size_t done = 0;
    while (done < held_.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, held_.data() + done, held_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    committed_ = true;
    return;
  }
  // mkstemp makes the file 0600; give it the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0)
    throw Failure(system_error("cannot write", path_));
  if (close(fd_) != 0) {
    fd_ = -1;
    throw Failure(system_error("cannot write", path_));
  }
  fd_ = -1;
  if (!overwrite_) {
    // link() fails rather than replace a file that appeared meanwhile.
    if (link(temp_path_.c_str(), path_.c_str()) != 0)
      throw Failure(system_error("cannot create", path_));
    unlink(temp_path_.c_str());
  } else if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
    throw Failure(system_error("cannot create", path_));
  }
  committed_ = true;
}

void Header::text(std::string name, std::string value, std::string comment) {
  Keyword k{std::move(name), std::move(comment), std::move(value), {}, {}, {}};
  keywords_.push_back(std::move(k));
}
void Header::number(std::string name, double value, std::string comment) {
  keywords_.push_back(Keyword{std::move(name), std::move(comment), {}, value, {}, {}});
}
void Header::integer(std::string name, long value, std::string comment) {
  keywords_.push_back(Keyword{std::move(name), std::move(comment), {}, {}, value, {}});
}
void Header::logical(std::string name, bool value, std::string comment) {
  keywords_.push_back(Keyword{std::move(name), std::move(comment), {}, {}, {}, value});
}

void write_fits(OutputFile& file, const zansdk::Image& image, const Header& header) {
  // cfitsio gives meaning to characters such as '[' in file names, so the
  // file is built in memory and written through our own descriptor.
  size_t memory_size = 0;
  void* memory = nullptr;
  fitsfile* fits = nullptr;
  int status = 0;
  fits_create_memfile(&fits, &memory, &memory_size, size_t{2880} * 64, ::realloc, &status);
  long axes[2] = {static_cast<long>(image.width), static_cast<long>(image.height)};
  fits_create_img(fits, USHORT_IMG, 2, axes, &status);
  // The longest string that fits one card: 80 columns less "KEYWORD = ''".
  constexpr size_t kOneCard = 68;
  bool long_strings = false;
  for (const auto& k : header.keywords()) {
    char* name = const_cast<char*>(k.name.c_str());
    char* comment = const_cast<char*>(k.comment.c_str());
    if (k.text && k.text->size() > kOneCard) {
      // The CONTINUE convention, announced once by LONGSTRN.
      if (!long_strings) fits_write_key_longwarn(fits, &status);
      long_strings = true;
      fits_write_key_longstr(fits, name, const_cast<char*>(k.text->c_str()), comment, &status);
    } else if (k.text) {
      fits_update_key_str(fits, name, const_cast<char*>(k.text->c_str()), comment, &status);
    } else if (k.number) {
      fits_update_key_dbl(fits, name, *k.number, -10, comment, &status);
    } else if (k.integer) {
      fits_update_key_lng(fits, name, *k.integer, comment, &status);
    } else if (k.logical) {
      fits_update_key_log(fits, name, *k.logical ? 1 : 0, comment, &status);
    }
  }
  fits_write_date(fits, &status);
  const LONGLONG count = static_cast<LONGLONG>(image.pixels.size());
  if (count > 0)
    fits_write_img(fits, TUSHORT, 1, count, const_cast<uint16_t*>(image.pixels.data()), &status);
  fits_write_chksum(fits, &status);
  const size_t size = status == 0 ? fits_size(fits) : 0;
  int close_status = 0;
  fits_close_file(fits, &close_status);
  if (status == 0) status = close_status;
  if (status != 0) {
    std::free(memory);
    throw Failure("cannot encode FITS for " + file.path() + ": " + fits_error(status));
  }
  try {
    file.write(memory, std::min(size, memory_size));
  } catch (...) {
    std::free(memory);
    throw;
  }
  std::free(memory);
}

namespace {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* out = nullptr;
  ~PngWriter() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (out) std::fclose(out);
  }
};

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  *text = message;
  png_longjmp(png, 1);
}

// The pixel value below which `fraction` of the pixels lie.
uint16_t percentile(const std::vector<uint32_t>& histogram, size_t total, double fraction) {
  const size_t target = static_cast<size_t>(fraction * static_cast<double>(total));
  size_t seen = 0;
  for (size_t value = 0; value < histogram.size(); ++value) {
    seen += histogram[value];
    if (seen > target) return static_cast<uint16_t>(value);
  }
  return 65535;
}

}  // namespace

void write_png_preview(OutputFile& file, const zansdk::Image& image) {
  if (image.width == 0 || image.height == 0) throw Failure("cannot preview an empty image");
  std::vector<uint32_t> histogram(65536, 0);
  for (const uint16_t v : image.pixels) ++histogram[v];
  const double low = percentile(histogram, image.pixels.size(), 0.005);
  double high = percentile(histogram, image.pixels.size(), 0.998);
  if (high <= low) high = low + 1;
  // One lookup table for all 65536 values keeps the per-pixel work small.
  std::vector<uint8_t> table(65536);
  for (size_t v = 0; v < table.size(); ++v) {
    const double t = std::clamp((static_cast<double>(v) - low) / (high - low), 0.0, 1.0);
    table[v] = static_cast<uint8_t>(std::lround(std::sqrt(t) * 255.0));
  }

  PngWriter writer;
  // libpng writes through stdio: a second descriptor of the temporary file.
  const int fd = dup(file.fd());
  if (fd < 0 || !(writer.out = fdopen(fd, "wb"))) {
    if (fd >= 0) close(fd);
    throw Failure("cannot write " + file.path() + ": " + std::strerror(errno));
  }
  std::string error;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, nullptr);
  if (writer.png) writer.info = png_create_info_struct(writer.png);
  if (!writer.png || !writer.info) throw Failure("cannot write " + file.path() + ": out of memory");
  std::vector<uint8_t> row(image.width);
  if (setjmp(png_jmpbuf(writer.png))) {
    throw Failure("cannot write " + file.path() + ": " + error);
  }
  png_init_io(writer.png, writer.out);
  png_set_IHDR(writer.png, writer.info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer.png, writer.info);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint16_t* source = image.pixels.data() + static_cast<size_t>(y) * image.width;
    for (uint32_t x = 0; x < image.width; ++x) row[x] = table[source[x]];
    png_write_row(writer.png, row.data());
  }
  png_write_end(writer.png, nullptr);
  if (std::fflush(writer.out) != 0)
    throw Failure("cannot write " + file.path() + ": " + std::strerror(errno));
}

}  // namespace zancam
