// Stand-alone driver for fuzz targets built without libFuzzer.
//
// Usage: target [--seconds=N] [--seed=N] CORPUS_DIR_OR_FILE...
// Replays every corpus input, then for N seconds feeds inputs made by
// mutating corpus entries (byte flips, inserts, deletes, splices).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Each fuzz target file defines this entry point. main ignores its return value, so a failure can
// only show as the target aborting the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Takes each path as a directory (only the regular files directly in it) or as one regular file.
// Paths that are neither, or that cannot be read, are skipped without error because the error_code
// overloads do not throw. Each file's whole contents becomes one entry, so an empty file gives an
// empty input.
std::vector<std::string> load_corpus(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::error_code ec;
    auto add = [&out](const std::filesystem::path& file) {
      std::ifstream in(file, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(p, ec))
        if (entry.is_regular_file()) add(entry.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      add(p);
    }
  }
  return out;
}

// Starts from a random corpus entry, or an empty string when the corpus is empty, and applies 1 to
// 8 random edits.
std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = corpus.empty() ? std::string() : corpus[rng() % corpus.size()];
  const int rounds = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < rounds; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        // The position is drawn modulo size()+1 so the insert can also land at the very end, which
        // is the only position when s is empty.
        s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)), static_cast<char>(rng()));
        break;
      case 2:
        // erase clamps the count to what is left, so deleting 8 bytes at the last index removes
        // just one.
        if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 8);
        break;
      case 3:
        if (!corpus.empty()) {
          const std::string& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            size_t from = rng() % other.size();
            s.insert(rng() % (s.size() + 1), other.substr(from, 1 + rng() % 32));
          }
        }
        break;
      case 4: {
        static const char* tokens[] = {"\t", "\n", "\r\n", "=", "&", "%", "%0", "{{", "}}", "@",
                                       "..", "/", "\"", "--", "\0", "\xff", "9999999999"};
        s.insert(rng() % (s.size() + 1), tokens[rng() % std::size(tokens)]);
        break;
      }
      default:
        if (!s.empty()) {
          size_t at = rng() % s.size();
          // Duplicates up to 64 bytes in place. For example, "abc" with at=1 and length 2 becomes
          // "a"+"bc"+"bc" = "abcbc".
          s.insert(at, s.substr(at, 1 + rng() % 64));
        }
        break;
    }
  }
  // Caps every mutated input at 64 KiB, since repeated duplication could otherwise grow it without
  // bound.
  if (s.size() > 65536) s.resize(65536);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = 1;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    // Any argument that is not one of the two flags is taken as a corpus path. atof gives 0 for
    // unreadable text, which leaves no time for mutated runs.
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    else if (std::strncmp(argv[i], "--seed=", 7) == 0) seed = std::strtoull(argv[i] + 7, nullptr, 10);
    else paths.emplace_back(argv[i]);
  }
  const auto corpus = load_corpus(paths);
  // Every corpus entry is replayed once, unmutated, before the timed phase begins.
  for (const auto& input : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  std::mt19937_64 rng(seed);
  // The deadline is fixed up front, so how many mutated runs happen depends on how fast the target
  // is.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = mutate(corpus, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ++runs;
  }
  // This line is reached only when no input made the target abort.
  std::printf("fuzz: %zu corpus inputs, %ld mutated inputs, no failure\n", corpus.size(), runs);
  return 0;
}
