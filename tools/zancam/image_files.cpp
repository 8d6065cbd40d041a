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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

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

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The part of `base` that a hidden temporary name beside it keeps
// (".STEM.partXXXXXX"): cut to fit, the temporary name is never too long
// where the target's name is legal.
std::string temp_stem(const std::string& dir, const std::string& base) {
  constexpr size_t kDecoration = sizeof(".") - 1 + sizeof(".partXXXXXX") - 1;
  const long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  const size_t longest = name_max > 0 ? static_cast<size_t>(name_max) : 255;
  return base.substr(0, longest > kDecoration ? longest - kDecoration : 1);
}

// A name for a hidden file beside the target that nobody else uses.
std::string hidden_name(const std::string& dir, const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
  return dir + "." + stem + ".part" + suffix;
}

}  // namespace

OutputFile::OutputFile(std::string path, bool overwrite)
    : path_(std::move(path)), overwrite_(overwrite) {
  struct stat info {};
  // lstat: a symbolic link to nowhere is there too, and would make the final
  // link fail after the exposure.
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
  // An unnamed file in the target directory, which the kernel removes with
  // the last descriptor, however the process ends. It gets its name through
  // /proc/self/fd (linkat), so /proc must be there too.
  fd_ = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0 && access(proc_fd_path(fd_).c_str(), F_OK) == 0) {
    unnamed_ = true;
    return;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    // No room, no permission, no directory: the named file would fail too.
    throw Failure(system_error("cannot write", path_));
  }
  create_named_temporary(dir, base);
}

void OutputFile::create_named_temporary(const std::string& dir, const std::string& base) {
  std::string name = dir + "." + temp_stem(dir, base) + ".partXXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw Failure(system_error("cannot write", path_));
  temp_path_ = name;
  registration_ = std::make_unique<interrupt::TempRegistration>(temp_path_);
}

std::unique_ptr<OutputFile> OutputFile::standard_output() {
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->path_ = "-";
  file->to_stdout_ = true;
  file->fd_ = STDOUT_FILENO;
  return file;
}

OutputFile::~OutputFile() {
  if (to_stdout_) return;
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

void OutputFile::write(std::vector<iovec> pieces) {
  size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t done = ::writev(fd_, pieces.data() + first, count);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0)
      throw Failure(to_stdout_
                        ? std::string("cannot write to standard output: ") + std::strerror(errno)
                        : system_error("cannot write", path_));
    // Past what was written, possibly in the middle of a piece.
    size_t left = static_cast<size_t>(done);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
}

void OutputFile::commit() {
  if (to_stdout_) {
    committed_ = true;
    return;
  }
  // On disk before it has a name: a name that survives a power cut leads to
  // the whole frame.
  if (fsync(fd_) != 0) throw Failure(system_error("cannot write", path_));
  if (unnamed_) {
    const std::string from = proc_fd_path(fd_);
    if (!overwrite_) {
      // Fails rather than replace a file that appeared meanwhile.
      if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw Failure(system_error("cannot create", path_));
    } else {
      // A hidden name first, then one rename: the old file is replaced whole.
      const auto slash = path_.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
      const std::string stem =
          temp_stem(dir, slash == std::string::npos ? path_ : path_.substr(slash + 1));
      std::string hidden;
      bool linked = false;
      for (int tries = 0; tries < 100 && !linked; ++tries) {
        hidden = hidden_name(dir, stem);
        linked = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!linked && errno != EEXIST) break;
      }
      if (!linked) throw Failure(system_error("cannot create", path_));
      interrupt::TempRegistration registration(hidden);
      if (rename(hidden.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(hidden.c_str());
        errno = error;
        throw Failure(system_error("cannot create", path_));
      }
    }
    close(fd_);
    fd_ = -1;
    committed_ = true;
    return;
  }
  // mkstemp makes the file 0600; give it the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, 0666 & ~mask) != 0) throw Failure(system_error("cannot write", path_));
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

namespace {

// The 32-bit ones' complement sum of big-endian words that the FITS
// checksum convention uses, folded from a wider plain sum.
uint32_t fold(uint64_t sum) {
  while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  return static_cast<uint32_t>(sum);
}

uint32_t bytes_sum(const unsigned char* data, size_t size) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 4 <= size; i += 4)
    sum += uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 | uint32_t{data[i + 2]} << 8 |
           data[i + 3];
  return fold(sum);
}

// Turns the pixels into BITPIX 16 with BZERO 32768 in place (big-endian
// value - 32768: the value with its top bit flipped, its bytes swapped) and
// returns the data's checksum; the padding after it is zeros and adds
// nothing. Each 32-bit word of the checksum holds two pixels, the first in
// its high half. Four words at a time in vector registers: this loop is most
// of zancam's own work on a frame.
uint32_t to_fits_order(uint16_t* pixels, size_t count) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "pixels arrive little-endian and are put in FITS order by byte swaps");
  using Lanes = uint32_t __attribute__((vector_size(16)));
  unsigned char* bytes = reinterpret_cast<unsigned char*>(pixels);
  const size_t blocks = count / 8;  // 8 pixels, 4 words
  // Sums of the first and the second pixel of each word; a lane takes up
  // to 65535 blocks of 16-bit values before it must be emptied.
  uint64_t first = 0, second = 0;
  for (size_t done = 0; done < blocks;) {
    if (done != 0) std::this_thread::yield();  // see write_fits
    const size_t end = std::min(blocks, done + 65535);
    Lanes first_lanes = {0, 0, 0, 0}, second_lanes = {0, 0, 0, 0};
    for (; done < end; ++done) {
      Lanes v;
      std::memcpy(&v, bytes + 16 * done, 16);
      const Lanes stored = v ^ 0x80008000u;  // first pixel in the low half, as it came
      first_lanes += stored & 0xFFFFu;
      second_lanes += stored >> 16;
      const Lanes swapped = ((stored << 8) & 0xFF00FF00u) | ((stored >> 8) & 0x00FF00FFu);
      std::memcpy(bytes + 16 * done, &swapped, 16);
    }
    for (int lane = 0; lane < 4; ++lane) {
      first += first_lanes[lane];
      second += second_lanes[lane];
    }
  }
  for (size_t i = blocks * 8; i < count; ++i) {
    const uint16_t stored = static_cast<uint16_t>(pixels[i] ^ 0x8000u);
    (i % 2 ? second : first) += stored;
    pixels[i] = __builtin_bswap16(stored);
  }
  return fold((first << 16) + second);
}

// Writes `cards` through cfitsio, as their value type asks.
void write_cards(fitsfile* fits, const std::vector<zansdk::Card>& cards, int* status) {
  // The longest string that fits one card: 80 columns less "KEYWORD = ''".
  constexpr size_t kOneCard = 68;
  bool long_strings = false;
  for (const auto& card : cards) {
    char* name = const_cast<char*>(card.keyword.c_str());
    char* comment = const_cast<char*>(card.comment.c_str());
    if (const auto* text = std::get_if<std::string>(&card.value)) {
      if (text->size() > kOneCard) {
        // The CONTINUE convention, announced once by LONGSTRN.
        if (!long_strings) fits_write_key_longwarn(fits, status);
        long_strings = true;
        fits_write_key_longstr(fits, name, const_cast<char*>(text->c_str()), comment, status);
      } else {
        fits_update_key_str(fits, name, const_cast<char*>(text->c_str()), comment, status);
      }
    } else if (const auto* number = std::get_if<double>(&card.value)) {
      fits_update_key_dbl(fits, name, *number, -10, comment, status);
    } else if (const auto* integer = std::get_if<int64_t>(&card.value)) {
      fits_update_key_lng(fits, name, static_cast<LONGLONG>(*integer), comment, status);
    } else if (const auto* logical = std::get_if<bool>(&card.value)) {
      fits_update_key_log(fits, name, *logical ? 1 : 0, comment, status);
    }
  }
}

constexpr size_t kBlock = 2880;
// How much of a frame's data goes in one write (see write_fits).
constexpr size_t kWritePiece = size_t{1} << 20;

// The header of an image of `frame`'s size with `cards`, and DATASUM for
// `datasum`, as whole 2880-byte blocks, with CHECKSUM still '0000000000000000'.
std::string fits_header(const Frame& frame, const std::vector<zansdk::Card>& cards,
                        uint32_t datasum, const std::string& path) {
  size_t memory_size = 0;
  void* memory = nullptr;
  fitsfile* fits = nullptr;
  int status = 0;
  fits_create_memfile(&fits, &memory, &memory_size, kBlock * 4, ::realloc, &status);
  long axes[2] = {static_cast<long>(frame.width), static_cast<long>(frame.height)};
  fits_create_img(fits, USHORT_IMG, 2, axes, &status);
  write_cards(fits, cards, &status);
  fits_write_date(fits, &status);
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string hdu_comment = std::string("HDU checksum updated ") + when;
  const std::string data_comment = std::string("data unit checksum updated ") + when;
  char zeros[] = "0000000000000000";
  fits_update_key_str(fits, const_cast<char*>("CHECKSUM"), zeros,
                      const_cast<char*>(hdu_comment.c_str()), &status);
  const std::string datasum_text = std::to_string(datasum);
  fits_update_key_str(fits, const_cast<char*>("DATASUM"), const_cast<char*>(datasum_text.c_str()),
                      const_cast<char*>(data_comment.c_str()), &status);
  // Writes the END card and the header's padding into memory.
  fits_flush_file(fits, &status);
  LONGLONG head = 0, data = 0, end = 0;
  fits_get_hduaddrll(fits, &head, &data, &end, &status);
  std::string header;
  if (status == 0 && data > 0 && static_cast<size_t>(data) <= memory_size && data % kBlock == 0)
    header.assign(static_cast<const char*>(memory), static_cast<size_t>(data));
  int close_status = 0;
  fits_close_file(fits, &close_status);
  std::free(memory);
  if (status != 0) throw Failure("cannot encode FITS for " + path + ": " + fits_error(status));
  if (header.empty()) throw Failure("cannot encode FITS for " + path + ": no header");
  return header;
}

}  // namespace

void write_fits(OutputFile& file, Frame frame, const std::vector<zansdk::Card>& cards) {
  const size_t count = frame.count();
  const uint32_t datasum = to_fits_order(frame.pixels, count);
  std::string header = fits_header(frame, cards, datasum, file.path());
  // CHECKSUM makes the whole HDU sum to -0: its 16 characters encode the
  // complement of the header's and the data's sums together.
  const size_t at = header.find("CHECKSUM= '0000000000000000'");
  if (at == std::string::npos || at % 80 != 0)
    throw Failure("cannot encode FITS for " + file.path() + ": no CHECKSUM card");
  const uint32_t sum = fold(
      uint64_t{bytes_sum(reinterpret_cast<const unsigned char*>(header.data()), header.size())} +
      datasum);
  char ascii[17] = {};
  fits_encode_chksum(sum, 1, ascii);
  header.replace(at + 11, 16, ascii, 16);

  static const char kZeros[kBlock] = {};
  const size_t data_bytes = count * 2;
  const size_t padding = (kBlock - data_bytes % kBlock) % kBlock;
  // The work on a frame comes in steps of a few tenths of a millisecond,
  // with the CPU offered to others between them. zancam writes a frame while
  // its camera thread waits for the next one, and a scheduler may queue that
  // thread's wake-up behind this one on the CPU they last shared, even with
  // other CPUs idle (seen on virtual machines): without the yields, the
  // camera's answer would wait out the whole write.
  std::this_thread::yield();
  file.write({{header.data(), header.size()}});
  char* data = reinterpret_cast<char*>(frame.pixels);
  for (size_t at = 0; at < data_bytes; at += kWritePiece) {
    if (at != 0) std::this_thread::yield();
    file.write({{data + at, std::min(kWritePiece, data_bytes - at)}});
  }
  if (padding) file.write({{const_cast<char*>(kZeros), padding}});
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

void write_png_preview(OutputFile& file, const Frame& frame) {
  const size_t count = frame.count();
  if (count == 0) throw Failure("cannot preview an empty image");
  std::vector<uint32_t> histogram(65536, 0);
  for (size_t i = 0; i < count; ++i) ++histogram[frame.pixels[i]];
  const double low = percentile(histogram, count, 0.005);
  double high = percentile(histogram, count, 0.998);
  if (high <= low) high = low + 1;
  // One lookup table for all 65536 values keeps the per-pixel work small.
  std::vector<uint8_t> table(65536);
  for (size_t v = 0; v < table.size(); ++v) {
    const double t = std::clamp((static_cast<double>(v) - low) / (high - low), 0.0, 1.0);
    table[v] = static_cast<uint8_t>(std::lround(std::sqrt(t) * 255.0));
  }

  PngWriter writer;
  // libpng writes through stdio: a second descriptor of the file.
  const int fd = dup(file.fd());
  if (fd < 0 || !(writer.out = fdopen(fd, "wb"))) {
    if (fd >= 0) close(fd);
    throw Failure("cannot write " + file.path() + ": " + std::strerror(errno));
  }
  std::string error;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, nullptr);
  if (writer.png) writer.info = png_create_info_struct(writer.png);
  if (!writer.png || !writer.info) throw Failure("cannot write " + file.path() + ": out of memory");
  std::vector<uint8_t> row(frame.width);
  if (setjmp(png_jmpbuf(writer.png))) {
    throw Failure("cannot write " + file.path() + ": " + error);
  }
  png_init_io(writer.png, writer.out);
  png_set_IHDR(writer.png, writer.info, frame.width, frame.height, 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer.png, writer.info);
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint16_t* source = frame.pixels + static_cast<size_t>(y) * frame.width;
    for (uint32_t x = 0; x < frame.width; ++x) row[x] = table[source[x]];
    png_write_row(writer.png, row.data());
  }
  png_write_end(writer.png, nullptr);
  if (std::fflush(writer.out) != 0)
    throw Failure("cannot write " + file.path() + ": " + std::strerror(errno));
}

}  // namespace zancam
