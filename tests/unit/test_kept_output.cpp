// Copies of the body and kept outputs: what is replayed is exactly what was
// written, and only while every file it was made from is as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/kept.h"
#include "platform/kept_output.h"
#include "platform/output.h"
#include "scoped_root.h"

namespace {

using platform::KeptOutput;
using platform::KeptOutputUse;

// The body captured, with no header sent and the response not ended.
class Captured {
 public:
  Captured() {
    platform::reset_output_for_tests();
    platform::capture_output(&out);
  }
  ~Captured() {
    platform::capture_output(nullptr);
    platform::reset_output_for_tests();
  }
  std::string out;
};

// Standard output pointed at a file for the life of the object: the body
// then goes through the response buffer and its flushes, as in a program.
class ToFile {
 public:
  ToFile() {
    platform::reset_output_for_tests();
    platform::out_flush();
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~ToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
    platform::reset_output_for_tests();
  }
  std::string written() {
    platform::out_flush();
    std::string out;
    char piece[4096];
    std::rewind(file_);
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, file_)) > 0;) out.append(piece, n);
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Copies nest, whether the body is captured or goes through the buffer: the
// inner copy holds what was written while it lived, the outer one all of it,
// a file sent in between included.
TEST(OutputCopy, CopiesWhatIsWrittenWhileItLivesAndNothingElse) {
  for (const bool to_file : {false, true}) {
    std::optional<Captured> captured;
    std::optional<ToFile> file;
    if (to_file) {
      file.emplace();
    } else {
      captured.emplace();
    }
    std::FILE* sent = std::tmpfile();
    std::fputs("from a file|", sent);
    std::fflush(sent);
    platform::out_write("before|");
    std::optional<std::string> outer_copy, inner_copy;
    {
      platform::OutputCopy outer;
      platform::out_write("one|");
      {
        platform::OutputCopy inner;
        platform::out_write(std::string(40000, 'x'));
        EXPECT_TRUE(platform::out_send_file(::fileno(sent), 0, 12));
        platform::out_number(-42);
        inner_copy = inner.take();
      }
      {
        platform::OutputCopy dropped;  // made and gone: the outer copy goes on
        platform::out_write("|two");
      }
      outer_copy = outer.take();
    }
    std::fclose(sent);
    platform::out_write("|after");
    const std::string inner_text = std::string(40000, 'x') + "from a file|-42";
    ASSERT_TRUE(inner_copy && outer_copy) << to_file;
    EXPECT_EQ(*inner_copy, inner_text) << to_file;
    EXPECT_EQ(*outer_copy, "one|" + inner_text + "|two") << to_file;
    EXPECT_EQ(to_file ? file->written() : captured->out, "before|" + *outer_copy + "|after") << to_file;
  }
}

TEST(OutputCopy, NoneWhenTheHeaderWasWrittenOrTheResponseEnded) {
  {
    Captured c;
    platform::OutputCopy rec;
    platform::out_header("Content-Type: text/plain\r\n\r\n");
    platform::out_write("body");
    EXPECT_FALSE(rec.take());
  }
  {
    Captured c;
    platform::OutputCopy rec;
    platform::out_write("part");
    platform::out_end();
    EXPECT_FALSE(rec.take());
  }
}

class KeptOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_kept_output_use(KeptOutputUse::kAlways);
    root_.write("usr/ann/.folders", "list v1");
    root_.write("usr/ann/pub/a.mfp", "published");
    ::mkdir(root_.path("usr/ann/pub").c_str(), 0700);
  }
  void TearDown() override { platform::set_kept_output_use(KeptOutputUse::kOn); }

  // One render: replayed when it can be (true), else "drawn" as `body` and
  // kept, with the .mfp file found while drawing.
  bool render(const std::string& key, const std::string& body, std::string& out, bool with_inputs = true) {
    Captured c;
    std::vector<std::string> inputs;
    if (with_inputs) inputs = {root_.path("usr/ann/.folders"), root_.path("usr/ann/pub")};
    KeptOutput kept("panels", "summary\n" + root_.path("usr/ann"), key, std::move(inputs));
    bool replayed = kept.replay();
    if (!replayed) {
      kept.record();
      platform::out_write(body);
      const std::vector<std::string> found{root_.path("usr/ann/pub/a.mfp")};
      kept.keep(found);
    }
    out = c.out;
    return replayed;
  }
  // A later change gets other times than the file had.
  static void next_tick() { ::usleep(20000); }

  ScopedRoot root_;
};

TEST_F(KeptOutputs, ReplayedWhileNothingChangedAndDrawnAgainAfterEachChange) {
  std::string out;
  EXPECT_FALSE(render("k", "rows v1", out));
  EXPECT_TRUE(render("k", "(not drawn)", out));
  EXPECT_EQ(out, "rows v1");

  struct Change {
    const char* what;
    std::function<void(ScopedRoot&)> make;
  };
  const Change changes[] = {
      {"an input rewritten in place", [](ScopedRoot& r) { r.write("usr/ann/.folders", "list v2"); }},
      {"a file found while drawing", [](ScopedRoot& r) { ::chmod(r.path("usr/ann/pub/a.mfp").c_str(), 0600); }},
      {"a file found while drawing removed", [](ScopedRoot& r) { ::unlink(r.path("usr/ann/pub/a.mfp").c_str()); }},
      {"a file added to an input directory", [](ScopedRoot& r) { r.write("usr/ann/pub/b.mfp", "new"); }},
      {"an input removed", [](ScopedRoot& r) { ::unlink(r.path("usr/ann/.folders").c_str()); }},
  };
  int version = 2;
  for (const Change& c : changes) {
    next_tick();
    c.make(root_);
    const std::string body = "rows v" + std::to_string(version++);
    EXPECT_FALSE(render("k", body, out)) << c.what;
    EXPECT_EQ(out, body) << c.what;
    EXPECT_TRUE(render("k", "(not drawn)", out)) << c.what;
    EXPECT_EQ(out, body) << c.what;
  }
  // Another key (another user, charset or set of template variables).
  EXPECT_FALSE(render("other key", "rows for the other key", out));
  EXPECT_EQ(out, "rows for the other key");
}

// A whole answer is kept with the stamps its pieces took of their files
// while it was drawn: one removed or changed since is a reason not to keep
// it, one left alone is stamped with it.
TEST_F(KeptOutputs, FilesStampedWhileDrawingMustStillBeAsStamped) {
  const std::string forward = root_.path("usr/ann/.forward");
  const std::string name = "page\n" + root_.path("usr/ann");
  const auto draw_whole = [&](const std::function<void()>& meanwhile) {
    Captured c;
    KeptOutput kept("pages", name, "k", {});
    if (kept.replay()) return true;
    kept.record();
    const std::vector<platform::InputStamp> seen = {platform::stamp_input(forward)};
    std::ifstream in(forward);
    platform::out_write("page drawn from " + std::string(std::istreambuf_iterator<char>(in), {}));
    meanwhile();
    kept.keep({}, seen);
    return false;
  };
  const auto kept_file = [&] {
    struct stat st {};
    return ::stat(platform::kept_path("pages", name).c_str(), &st) == 0;
  };
  root_.write("usr/ann/.forward", "a@example.com");
  EXPECT_FALSE(draw_whole([&] { ::unlink(forward.c_str()); }));
  EXPECT_FALSE(kept_file()) << "a file removed while drawing";
  root_.write("usr/ann/.forward", "a@example.com");
  EXPECT_FALSE(draw_whole([&] {
    next_tick();
    root_.write("usr/ann/.forward", "b@example.com");
  }));
  EXPECT_FALSE(kept_file()) << "a file changed while drawing";
  EXPECT_FALSE(draw_whole([] {}));
  EXPECT_TRUE(kept_file());
  EXPECT_TRUE(draw_whole([] {}));
  next_tick();
  ::unlink(forward.c_str());
  EXPECT_FALSE(draw_whole([] {})) << "the kept copy holds the file's stamp";
}

TEST_F(KeptOutputs, NotKeptFromFilesThatMayStillBeChanging) {
  platform::set_kept_output_use(KeptOutputUse::kOn);
  std::string out;
  EXPECT_FALSE(render("k", "rows", out));  // the files were written just now
  EXPECT_FALSE(render("k", "rows", out));
  // Nor from a file found while drawing, whatever the inputs named before.
  EXPECT_FALSE(render("k", "rows", out, false));
  EXPECT_FALSE(render("k", "rows", out, false));
  struct stat st {};
  EXPECT_NE(::stat(platform::kept_path("panels", "summary\n" + root_.path("usr/ann")).c_str(), &st), 0);
}

TEST_F(KeptOutputs, ACopyIsReplacedOnceInASettlingTimeAtMost) {
  platform::set_kept_output_use(KeptOutputUse::kOn);
  // Drawn from nothing that could still be changing.
  const auto draw = [](const std::string& key, const std::string& body) {
    Captured c;
    KeptOutput kept("panels", "shared name", key, {});
    if (kept.replay()) return c.out;
    kept.record();
    platform::out_write(body);
    kept.keep({});
    return "drawn:" + c.out;
  };
  EXPECT_EQ(draw("a", "one"), "drawn:one");
  EXPECT_EQ(draw("a", "?"), "one");
  // Another kind of request under the same name: drawn, and not kept over
  // the copy written just now.
  EXPECT_EQ(draw("b", "two"), "drawn:two");
  EXPECT_EQ(draw("b", "two"), "drawn:two");
  EXPECT_EQ(draw("a", "?"), "one");
}

TEST_F(KeptOutputs, DamagedOrForeignKeptFilesAreNotReplayed) {
  std::string out;
  ASSERT_FALSE(render("k", "rows", out));
  const std::string path = platform::kept_path("panels", "summary\n" + root_.path("usr/ann"));
  std::string file;
  ASSERT_TRUE(platform::read_kept(path, file, 1, 1 << 20));
  const auto rewrite = [&](const std::string& bytes, mode_t mode) {
    ::unlink(path.c_str());
    ASSERT_TRUE(platform::write_kept("panels", path, bytes));
    ::chmod(path.c_str(), mode);
  };
  const struct {
    const char* what;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"a byte of the key changed", [&] { std::string b = file; b[45] ^= 1; return b; }(), 0600},
      {"cut short", file.substr(0, file.size() - 1), 0600},
      {"longer than written", file + "x", 0600},
      {"writable by others", file, 0666},
  };
  for (const auto& c : cases) {
    rewrite(c.bytes, c.mode);
    EXPECT_FALSE(render("k", "drawn again", out)) << c.what;
    EXPECT_EQ(out, "drawn again") << c.what;
  }
  // A pipe in its place is not waited on, and is replaced by a copy.
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(render("k", "drawn past a pipe", out));
  EXPECT_EQ(out, "drawn past a pipe");
  EXPECT_TRUE(render("k", "(not drawn)", out));
  EXPECT_EQ(out, "drawn past a pipe");
  // A link in its place is not followed.
  ::unlink(path.c_str());
  root_.write("elsewhere", file);
  ASSERT_EQ(::symlink(root_.path("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(render("k", "drawn once more", out));
  EXPECT_EQ(out, "drawn once more");
  EXPECT_EQ(root_.read("elsewhere"), file) << "the file the link named stays as it was";
}

TEST_F(KeptOutputs, AStoreThatCannotBeWrittenCostsOnlyTheCopy) {
  // As with a full disk: nothing can be written where the copies go.
  root_.write("tmp/panels", "not a directory");
  std::string out;
  EXPECT_FALSE(render("k", "rows", out));
  EXPECT_EQ(out, "rows");
  EXPECT_FALSE(render("k", "rows again", out));
  EXPECT_EQ(out, "rows again");
}

}  // namespace
