// SPDX-License-Identifier: MIT
// Writing frames: FITS through cfitsio and an 8-bit PNG preview, each to a
// temporary file in the target directory that is renamed into place only
// once complete, so an interrupted or failed write leaves no partial file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interrupt.hpp"
#include "zansdk.hpp"

namespace zancam {

// A file being written: created at once (which proves the directory is
// writable), removed by the destructor unless commit() renamed it.
class OutputFile {
 public:
  // Fails when `path` exists (a dangling symbolic link included) and
  // `overwrite` is false, when its name is longer than the file system
  // allows, or when it cannot be created.
  OutputFile(std::string path, bool overwrite);
  // Standard output ("-"): what is written is held and goes out whole at
  // commit, so an interrupted frame sends nothing.
  static std::unique_ptr<OutputFile> standard_output();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The descriptor of the temporary file (-1 for standard output).
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }
  // Writes all of `data` to the temporary file.
  void write(const void* data, size_t size);
  // Flushes and renames the temporary file to `path`.
  void commit();

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
  bool overwrite_;
  bool to_stdout_ = false;
  std::string held_;  // standard output's bytes until commit
  std::unique_ptr<interrupt::TempRegistration> registration_;
  OutputFile() : overwrite_(false) {}
};

struct Keyword {
  std::string name;
  std::string comment;
  // Exactly one of these is set.
  std::optional<std::string> text;
  std::optional<double> number;
  std::optional<long> integer;
  std::optional<bool> logical;
};

// Keywords in the order they are written after the mandatory ones.
class Header {
 public:
  void text(std::string name, std::string value, std::string comment);
  void number(std::string name, double value, std::string comment);
  void integer(std::string name, long value, std::string comment);
  void logical(std::string name, bool value, std::string comment);
  const std::vector<Keyword>& keywords() const { return keywords_; }

 private:
  std::vector<Keyword> keywords_;
};

// Encodes `image` as a 16-bit unsigned FITS file with `header` and a
// checksum, and writes it to `file`.
void write_fits(OutputFile& file, const zansdk::Image& image, const Header& header);

// An 8-bit grey PNG of `image`, stretched between low and high percentiles
// of its histogram with a square-root curve, top row first.
void write_png_preview(OutputFile& file, const zansdk::Image& image);

}  // namespace zancam
