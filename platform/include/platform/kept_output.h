// Pieces of a page kept with what they were made from.
//
// A renderer whose bytes depend only on files and on values it can name
// keeps what it wrote under "/webmail/tmp/<store>" (platform/kept.h), with
// a key (every value the bytes depend on) and the stamps of the files: their
// identities, or that they were missing. A later request that makes the
// same key and finds every file as stamped writes the kept bytes instead of
// rendering them again.
//
// The files come in three kinds:
// - inputs named before rendering are stamped before and after it; the bytes
//   are kept only when no stamp moved. A directory among them covers the
//   coming and going of the files in it;
// - files found while rendering (which ones depended on what the others
//   held) are stamped after it, and the bytes are kept only when each is
//   settled (platform::settled): unchanged for longer than the render took;
// - files stamped while rendering, by the pieces drawn into a whole answer
//   (KeptGather): each must still be as stamped, and settled.
// Inputs that exist must be settled too: a file changed twice within one
// tick of the kernel's clock may keep its identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/output.h"

namespace platform {

// kOn: outputs are kept and used. kOff: never (a renderer always renders).
// kAlways: as kOn, and files need not be settled (tests, which cannot wait).
enum class KeptOutputUse { kOn, kOff, kAlways };
void set_kept_output_use(KeptOutputUse use);

// What a look at a path found.
struct InputStamp {
  std::string path;
  bool exists = false;
  FileIdentity identity;  // when it exists
  bool operator==(const InputStamp&) const = default;
};
InputStamp stamp_input(std::string path);

// This program's build: the linker's build id, else the identity of the
// executable. Part of every key: a new build may render differently.
std::string_view build_identity();

// Adds one value to a key: its length first, so that no two keys read alike.
void key_field(std::string& key, std::string_view value);

// While an answer is kept whole, what the pieces drawn into it were drawn
// from (the answer's own key holding every value they depend on): each
// piece adds the stamps of its files, taken when it read them, and says it
// named them all. A piece that cannot leaves the answer one not to keep.
struct KeptGather {
  std::vector<InputStamp> files;
  bool piece_named = false;  // set by the piece being drawn
  bool complete = true;      // every piece so far named its files
};

// One kept output: made with its store, name and key, then either replayed
// or recorded and kept.
class KeptOutput {
 public:
  // `name` tells the outputs of a store apart: one file is kept per name,
  // replaced when the key or the files change. `inputs` are the files named
  // before rendering.
  KeptOutput(std::string_view store, std::string_view name, std::string key, std::vector<std::string> inputs);

  // Writes the kept bytes when they were made with this key and build from
  // the files as they are now; true when it did. `files`, when given, gets
  // the stamps of every file they were made from added; `before` runs once
  // the bytes are found good, before they are written (to write a header).
  bool replay(std::vector<InputStamp>* files = nullptr, const std::function<void()>& before = {});
  // Stamps the inputs and starts copying what is written.
  void record();
  // Stops copying and keeps the copy, with the files `found` while
  // rendering, when everything it was made from held still. Never fails the
  // request: bytes that cannot be kept are rendered again next time.
  // `seen` are files stamped while rendering (what the pieces drawn into
  // it were drawn from): each must still be as stamped.
  void keep(std::span<const std::string> found, std::span<const InputStamp> seen = {});
  // The inputs as record() stamped them.
  std::span<const InputStamp> recorded() const { return before_; }

 private:
  std::string store_;
  std::string path_;  // of the kept file
  std::string name_;
  std::string key_;   // with the build and the input names
  std::vector<std::string> inputs_;
  std::vector<InputStamp> before_;
  std::chrono::steady_clock::time_point started_;
  std::optional<OutputCopy> copy_;
};

namespace kept_output_detail {
// A kept output's file, read.
struct Decoded {
  std::string_view key;
  std::vector<InputStamp> inputs;
  std::size_t output_offset = 0;  // where the output starts in the file
  std::size_t output_bytes = 0;
  std::string_view output;        // decode only
};
// The length of a kept file's header, key and inputs, by the header at the
// start of `first` and the file's size; 0 when they cannot be that long.
std::size_t head_bytes(std::string_view first, std::uint64_t file_size);
// Reads `head` (head_bytes of the file of `file_size` bytes): false when it
// is not an unchanged kept output made under `name`.
bool decode_head(std::string_view head, std::string_view name, std::uint64_t file_size, Decoded& out);
// The same for a whole file read into `file`, with the output.
bool decode(std::string_view file, std::string_view name, Decoded& out);
std::string encode(std::string_view name, std::string_view key, std::span<const InputStamp> inputs,
                   std::string_view output);
}  // namespace kept_output_detail

}  // namespace platform
