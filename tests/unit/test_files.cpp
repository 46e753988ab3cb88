/*
 * Checks the file helpers against a ScopedRoot, under which "/webmail" paths resolve, so every
 * test gets fresh files. The tests cover reading a whole file or a missing one, locked
 * read-change-write cycles run by forked processes, refusing a replacement through a stale
 * descriptor, and copying that keeps or replaces an existing destination.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "scoped_root.h"

TEST(Files, ReadWholeFileAndMissingFile) {
  ScopedRoot root;
  root.write("etc/a", std::string("x\0y", 3));
  std::string buf;
  long len = 0;
  // The three bytes hold a NUL, so an equal length and buffer show the read counts bytes and does
  // not stop at a C string's end.
  EXPECT_EQ(MFILE_Read("/webmail/etc/a", buf, len, 1), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(buf, std::string("x\0y", 3));
  // A missing file gives -1, a length below 1 and an emptied buffer, even though buf still held
  // the earlier content.
  EXPECT_EQ(MFILE_Read("/webmail/etc/missing", buf, len, 1), -1);
  EXPECT_LT(len, 1);
  EXPECT_TRUE(buf.empty());
}

// Many processes each append one line under the exclusive lock: no update is
// lost, whether each writes in place or replaces the file (write beside,
// rename), which leaves the waiters locked on a file no longer in force.
TEST(Files, LockedReadChangeWriteLosesNoUpdate) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing the file" : "writing in place");
    ScopedRoot root;
    constexpr int kProcs = 8;
    constexpr int kRounds = 25;
    for (int p = 0; p < kProcs; ++p) {
      // Each child exits with 1 at its first failure, so the parent learns of it through the exit
      // status.
      if (::fork() == 0) {
        for (int i = 0; i < kRounds; ++i) {
          std::string buf;
          long len = 0;
          // The counter file is never written beforehand, so the first lock in some child must
          // succeed on a file that does not exist yet.
          const int fd = MFILE_LockRW("/webmail/usr/counter", buf, len, 1);
          if (fd < 0) ::_exit(1);
          buf += "line\n";
          if (replace) {
            if (!platform::replace_locked_file(fd, "/webmail/usr/counter", buf).ok()) ::_exit(1);
          } else if (::pwrite(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
            ::_exit(1);
          }
          MFILE_Lock(fd, MFILE_LOCK_RELEASE);
          ::close(fd);
        }
        ::_exit(0);
      }
    }
    for (int p = 0; p < kProcs; ++p) {
      int status = 0;
      ::wait(&status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = root.read("usr/counter");
    // Each round adds five bytes, so the total is 8 × 25 × 5 = 1000 bytes, and any lost update
    // leaves the file shorter.
    EXPECT_EQ(text.size(), static_cast<size_t>(kProcs * kRounds) * 5);
  }
}

// A descriptor left on a file that was replaced since cannot replace it
// again: that would undo the change in force.
TEST(Files, ReplacingNeedsTheFileInForce) {
  ScopedRoot root;
  root.write("usr/f", "one\n");
  std::string buf;
  long len = 0;
  const int stale = MFILE_LockRW("/webmail/usr/f", buf, len, 1);
  ASSERT_GE(stale, 0);
  // After this succeeds, a new file is in force and stale still refers to the one it replaced.
  ASSERT_TRUE(platform::replace_locked_file(stale, "/webmail/usr/f", "two\n").ok());
  const platform::Status again = platform::replace_locked_file(stale, "/webmail/usr/f", "three\n");
  EXPECT_EQ(again.code(), ESTALE);
  EXPECT_EQ(root.read("usr/f"), "two\n");
  ::close(stale);
}

TEST(Files, CopyKeepsAnExistingDestinationUnlessAskedToReplace) {
  ScopedRoot root;
  root.write("etc/def", "default\n");
  ASSERT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", 0, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "default\n");
  root.write("usr/p", "changed\n");
  // Flag 0 returns 0 yet keeps the changed destination.
  EXPECT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", 0, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "changed\n");
  EXPECT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", MFILE_COPY_REPLACE, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "default\n");
  EXPECT_EQ(MFILE_Copy("/webmail/etc/none", "/webmail/usr/q", 0, 0600), -1);
  struct stat st {};
  ASSERT_EQ(::stat(root.path("usr/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
