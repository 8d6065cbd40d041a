// SPDX-License-Identifier: MIT
// Writing frames: FITS (a header made by cfitsio, then the data) and an
// 8-bit PNG preview, each into a file that gets its name only once complete,
// so an interrupted, killed or failed write leaves no partial file.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interrupt.hpp"
#include "zansdk.hpp"

namespace zancam {

// A file being written. Where the file system allows, it is an unnamed file
// in the target directory (O_TMPFILE) that commit() links to its name, so
// that nothing is left behind even by SIGKILL; elsewhere a hidden temporary
// file beside the target (.NAME.partXXXXXX), removed by the destructor and
// the interrupt watchdog, renamed by commit().
class OutputFile {
 public:
  // Fails when `path` exists (a dangling symbolic link included) and
  // `overwrite` is false, when its name is longer than the file system
  // allows, or when it cannot be created.
  OutputFile(std::string path, bool overwrite);
  // Standard output ("-"): written as the frame is, once it is complete.
  static std::unique_ptr<OutputFile> standard_output();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The descriptor written to.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Whether the file being written has no name until commit().
  bool unnamed() const { return unnamed_; }
  // Writes all of the pieces, in order, with as few calls as the kernel
  // takes (one, normally).
  void write(std::vector<iovec> pieces);
  // Flushes the file to disk and gives it its name; for standard output,
  // nothing.
  void commit();

 private:
  OutputFile() = default;
  void create_named_temporary(const std::string& dir, const std::string& base);

  std::string path_;
  std::string temp_path_;  // the hidden temporary file's name, when it has one
  int fd_ = -1;
  bool unnamed_ = false;
  bool committed_ = false;
  bool overwrite_ = false;
  bool to_stdout_ = false;
  std::unique_ptr<interrupt::TempRegistration> registration_;
};

// A frame's pixels as the camera sent them, `width` x `height`, top row first.
struct Frame {
  uint16_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t count() const { return size_t{width} * height; }
};

// Writes `frame` to `file` as a 16-bit unsigned FITS image (BITPIX 16, BZERO
// 32768) with `cards` after the mandatory ones, DATE, and the CHECKSUM and
// DATASUM of the standard's checksum convention. The pixels are turned into
// FITS's byte order in place, so `frame` holds them so afterwards: write
// any preview first. A string too long for one card continues on CONTINUE
// cards (LONGSTRN).
void write_fits(OutputFile& file, Frame frame, const std::vector<zansdk::Card>& cards);

// An 8-bit grey PNG of `frame`, stretched between low and high percentiles
// of its histogram with a square-root curve, top row first.
void write_png_preview(OutputFile& file, const Frame& frame);

}  // namespace zancam
