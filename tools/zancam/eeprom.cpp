// SPDX-License-Identifier: MIT
// zancam eeprom: dump the camera's EEPROM, or write it after a backup and
// verify the write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_access.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace zancam {
namespace {

// Dumps a range of the camera's EEPROM as hex or to a raw file, or writes new bytes into it. Both
// actions validate their options first, then open a session and hold its I/O lock while they talk
// to the camera. A write runs in a fixed order: read the whole EEPROM, save it to a new synced
// file, send the bytes, read them back and compare. The backup must be complete before the first
// byte is sent, since later error messages point the user to it. Problems after option parsing
// surface as Failure exceptions.
#define ZANCAM_STRINGIFY(x) #x
// The extra level makes the preprocessor expand the argument before quoting it; using
// ZANCAM_STRINGIFY directly would put the text ZAN_EEPROM_SIZE in the help instead of its value.
#define ZANCAM_TEXT(x) ZANCAM_STRINGIFY(x)

const char kEepromHelp[] =
    "Usage: zancam eeprom dump [--camera N] [--address A] [--count N] [--output FILE]\n"
    "       zancam eeprom write [--camera N] [--address A] (--file FILE | --hex BYTES)\n"
    "                           [--admin-code C] [--backup FILE] --yes\n"
    "\n"
    "dump prints the EEPROM bytes as hex (or writes them raw to --output).\n"
    "write first saves the whole EEPROM to a backup file, then writes the bytes and\n"
    "reads them back to verify them. Without --yes it changes nothing.\n"
    "\n"
    "  -c, --camera N      camera index or serial number (default 0)\n"
    "      --address A     first byte (default 0; decimal or 0x hex)\n"
    "      --count N       bytes to dump (default: to the end)\n"
    "      --size N        the EEPROM's size in bytes (default " ZANCAM_TEXT(ZAN_EEPROM_SIZE) ")\n"
    "  -o, --output FILE   dump: write raw bytes to FILE instead of hex to stdout\n"
    "      --file FILE     write: the bytes to write\n"
    "      --hex BYTES     write: the bytes as hex, e.g. 'de ad be ef' or deadbeef\n"
    "      --admin-code C  write: code that unlocks the protected low addresses\n"
    "      --backup FILE   write: where to save the previous contents, a new file\n"
    "                      (default zancam-eeprom-backup-YYYYMMDDTHHMMSSZ.bin here,\n"
    "                      with -2, -3, ... added when that name is taken)\n"
    "      --yes           write: confirm the write\n";

constexpr size_t kEepromPiece = 128;  // bytes per message; below the 255-byte limit

// The camera answers a read past its end with fewer bytes, and the C
// interface does not say how many came. Each piece is therefore read twice,
// into 0x00 and into 0xFF: a byte that arrived reads the same both times.
std::vector<uint8_t> read_eeprom(const zansdk::Camera& camera, size_t address, size_t count) {
  // Returns fewer than `count` bytes when the camera stops answering, so callers must compare the
  // size. A count of 300 is read as pieces of 128, 128 and 44.
  std::vector<uint8_t> data;
  std::vector<uint8_t> zeros(kEepromPiece), ones(kEepromPiece);
  while (data.size() < count) {
    const size_t piece = std::min(kEepromPiece, count - data.size());
    // The cast loses nothing as long as address + count is at most 65536, which run_eeprom ensures
    // through its limits on size, address and count.
    const auto at = static_cast<uint16_t>(address + data.size());
    // Both buffers are refilled for every piece; otherwise bytes left from the previous piece
    // could pass for bytes that arrived.
    std::fill(zeros.begin(), zeros.end(), 0x00);
    std::fill(ones.begin(), ones.end(), 0xFF);
    camera.eeprom_read(at, zeros.data(), piece);
    camera.eeprom_read(at, ones.data(), piece);
    // Counts the leading bytes on which both reads agree. The first byte still holding 0x00 in one
    // buffer and 0xFF in the other marks where the answer ended.
    size_t arrived = 0;
    while (arrived < piece && zeros[arrived] == ones[arrived]) ++arrived;
    data.insert(data.end(), zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(arrived));
    // A short piece means the end was reached, so asking for later addresses would be pointless.
    if (arrived < piece) break;
  }
  return data;
}

// Gives the first address that did not arrive as address + arrived: with 256 bytes asked from
// 0x0100 and 128 received, the text says nothing came from 0x0180 on.
std::string missing_bytes(size_t address, size_t asked, size_t arrived) {
  char text[160];
  std::snprintf(text, sizeof text,
                "the camera sent %zu of the %zu bytes from address 0x%04zx: nothing from 0x%04zx "
                "on (beyond the end of its EEPROM?)",
                arrived, asked, address, address + arrived);
  return text;
}

// Loads the whole file as raw bytes. An empty file gives an empty vector, which the caller
// rejects.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` to the new file `fd` refers to and syncs it; removes the
// file on failure.
void fill_new_file(int fd, const std::string& path, const std::vector<uint8_t>& data) {
  // write() may take only part of the data, so the loop resumes after what was accepted and
  // retries when a signal interrupts it.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && fsync(fd) == 0;
  // close() stands first in the condition so the descriptor is released even when writing or
  // syncing has already failed. The function owns `fd` from the call on.
  if (close(fd) != 0 || !ok) {
    unlink(path.c_str());
    throw Failure("cannot write " + path + ": " + std::strerror(errno));
  }
}

// Writes `data` to a new file (never replacing one) and syncs it.
void save_new_file(const std::string& path, const std::vector<uint8_t>& data) {
  // O_EXCL makes creation fail if the name exists, even as a dangling symbolic link, so the check
  // and the creation are one atomic step.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  fill_new_file(fd, path, data);
}

// Writes `data` to a new file named `stem` + ".bin", or `stem` + "-2.bin",
// "-3.bin", ... when that is taken (by a backup made in the same second, say);
// returns the name used.
std::string save_backup(const std::string& stem, const std::vector<uint8_t>& data) {
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a taken name moves on to the next number; other errors, such as a missing permission,
    // would recur for each name and end the search at once.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
    fill_new_file(fd, path, data);
    return path;
  }
  throw Failure("cannot create a backup file: every name " + stem + "-N.bin is taken");
}

// Prints 16 bytes per row, each led by its EEPROM address. Rows count from `address` rather than
// from a multiple of 16: 20 bytes from 0x0008 give rows 0008 and 0018, the second with 4 bytes.
void print_hex(const std::vector<uint8_t>& data, size_t address) {
  for (size_t i = 0; i < data.size(); i += 16) {
    std::printf("%04zx:", address + i);
    for (size_t j = i; j < i + 16 && j < data.size(); ++j) std::printf(" %02x", data[j]);
    std::printf("\n");
  }
}

// The stamp has no colons or spaces, so it can go straight into a file name, and names sort by
// time.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

// Handles the options of both actions, refusing those that belong to the other one, and returns 0
// only when everything asked for was done.
int run_eeprom(int argc, char** argv) {
  if (print_help(argc, argv, kEepromHelp)) return 0;
  Args args("eeprom", argc, argv, 2,
            {kCameraOption,
             {"address", 0, true},
             {"count", 0, true},
             {"size", 0, true},
             {"output", 'o', true},
             {"file", 0, true},
             {"hex", 0, true},
             {"admin-code", 0, true},
             {"backup", 0, true},
             {"yes", 'y', false}});
  args.expect_positional(1, 1, "'dump' or 'write'");
  const std::string& action = args.positional()[0];
  // The 65536 ceiling keeps the last address at 0xFFFF, the largest that the 16-bit address of the
  // camera calls can hold.
  const size_t size = args.value("size") ? parse_unsigned(*args.value("size"), "--size", 1, 65536)
                                         : ZAN_EEPROM_SIZE;
  const size_t address =
      args.value("address") ? parse_unsigned(*args.value("address"), "--address", 0, size - 1) : 0;

  if (action == "dump") {
    for (const char* o : {"file", "hex", "admin-code", "backup", "yes"})
      if (args.has(o)) args.fail(std::string("--") + o + " belongs to 'eeprom write'");
    // Limiting the count to size - address keeps the dump inside the stated size; without --count
    // it runs to the end.
    const size_t count = args.value("count")
                             ? parse_unsigned(*args.value("count"), "--count", 1, size - address)
                             : size - address;
    const auto session = open_session(camera_selector(args));
    const auto io = session->io_lock();
    const auto data = read_eeprom(session->camera(), address, count);
    // Bytes that did not arrive are never shown: what came is printed, and
    // the command fails; a file gets only a whole dump.
    if (const auto output = args.value("output")) {
      if (data.size() < count) throw Failure(missing_bytes(address, count, data.size()));
      save_new_file(*output, data);
    } else {
      print_hex(data, address);
      if (data.size() < count) throw Failure(missing_bytes(address, count, data.size()));
    }
    return 0;
  }
  if (action != "write") args.fail("expected 'dump' or 'write', got '" + action + "'");
  for (const char* o : {"count", "output"})
    if (args.has(o)) args.fail(std::string("--") + o + " belongs to 'eeprom dump'");
  args.exclusive({"file", "hex"});
  if (!args.has("file") && !args.has("hex")) args.fail("write needs --file or --hex");
  const std::vector<uint8_t> data =
      args.has("file") ? read_file(*args.value("file")) : parse_hex(*args.value("hex"));
  if (data.empty()) args.fail("nothing to write");
  // This also protects the 16-bit casts below: with a size of 65536, 8 bytes at 65530 would end at
  // 65538 and wrap round to address 0.
  if (address + data.size() > size)
    args.fail(std::to_string(data.size()) + " bytes at address " + std::to_string(address) +
              " run past the end of the " + std::to_string(size) + "-byte EEPROM");
  const uint16_t admin_code = args.value("admin-code")
                                  ? static_cast<uint16_t>(parse_unsigned(*args.value("admin-code"),
                                                                         "--admin-code", 0, 0xFFFF))
                                  : 0;
  // Comes after the other option checks but before the session is opened, so an unconfirmed
  // command never reaches the camera.
  if (!args.has("yes"))
    args.fail("writing the EEPROM changes the camera for good; add --yes to confirm");
  const auto chosen_backup = args.value("backup");
  if (chosen_backup) {
    // Refuse an existing backup name before touching the camera.
    struct stat info {};
    if (lstat(chosen_backup->c_str(), &info) == 0)
      throw Failure("backup file " + *chosen_backup + " exists");
  }

  const auto session = open_session(camera_selector(args));
  if (!session->has_eeprom()) throw Failure("this camera has no EEPROM");
  const auto io = session->io_lock();
  const zansdk::Camera& camera = session->camera();
  // The backup covers all `size` bytes from address 0, not just the range about to change. A short
  // read stops the command while the EEPROM is still untouched.
  const auto previous = read_eeprom(camera, 0, size);
  if (previous.size() < size)
    throw Failure("cannot back up the EEPROM: " + missing_bytes(0, size, previous.size()));
  std::string backup;
  if (chosen_backup) {
    backup = *chosen_backup;
    // Creation is exclusive here too, so a file that appeared under this name since the lstat
    // check is not overwritten.
    save_new_file(backup, previous);
  } else {
    backup = save_backup("zancam-eeprom-backup-" + utc_stamp(), previous);
  }
  std::fprintf(stderr, "zancam: previous EEPROM contents saved to %s\n", backup.c_str());

  // Sends the data in order, each piece with the same admin code: 300 bytes at 0x0010 go out as
  // 128 at 0x0010, 128 at 0x0090 and 44 at 0x0110.
  for (size_t done = 0; done < data.size();) {
    const size_t piece = std::min(kEepromPiece, data.size() - done);
    camera.eeprom_write(static_cast<uint16_t>(address + done), data.data() + done, piece,
                        admin_code);
    done += piece;
  }
  // Success is judged by what the EEPROM now holds, not by the write calls having returned.
  const auto written = read_eeprom(camera, address, data.size());
  if (written.size() < data.size())
    throw Failure("verify failed: " + missing_bytes(address, data.size(), written.size()) +
                  "; previous contents are in " + backup);
  for (size_t i = 0; i < data.size(); ++i) {
    if (written[i] != data[i]) {
      char message[200];
      // Reports the first differing byte only. The admin code hint appears when that address lies
      // in the identity area and no code was given.
      std::snprintf(message, sizeof message,
                    "verify failed: address 0x%04zx reads 0x%02x, wrote 0x%02x%s; previous "
                    "contents are in ",
                    address + i, written[i], data[i],
                    address + i < ZAN_EEPROM_IDENTITY_SIZE && !args.has("admin-code")
                        ? " (protected: --admin-code?)"
                        : "");
      // The backup path is appended as a string because its length is not bounded by the fixed
      // buffer.
      throw Failure(message + backup);
    }
  }
  std::printf("Wrote and verified %zu bytes at 0x%04zx\n", data.size(), address);
  return 0;
}

}  // namespace zancam
