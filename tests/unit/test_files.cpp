#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "scoped_root.h"

TEST(Files, ReadWholeFileAndMissingFile) {
  ScopedRoot root;
  root.write("etc/a", std::string("x\0y", 3));
  std::string buf;
  long len = 0;
  EXPECT_EQ(MFILE_Read("/webmail/etc/a", buf, len, 1), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(buf, std::string("x\0y", 3));
  EXPECT_EQ(MFILE_Read("/webmail/etc/missing", buf, len, 1), -1);
  EXPECT_LT(len, 1);
  EXPECT_TRUE(buf.empty());
}

// Many processes each append one line under the exclusive lock: no update is lost.
TEST(Files, LockedReadChangeWriteLosesNoUpdate) {
  ScopedRoot root;
  constexpr int kProcs = 8;
  constexpr int kRounds = 25;
  for (int p = 0; p < kProcs; ++p) {
    if (::fork() == 0) {
      for (int i = 0; i < kRounds; ++i) {
        std::string buf;
        long len = 0;
        const int fd = MFILE_LockRW("/webmail/usr/counter", buf, len, 1);
        if (fd < 0) ::_exit(1);
        buf += "line\n";
        if (::pwrite(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) ::_exit(1);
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
  EXPECT_EQ(text.size(), static_cast<size_t>(kProcs * kRounds) * 5);
}

TEST(Files, CopyKeepsAnExistingDestinationUnlessAskedToReplace) {
  ScopedRoot root;
  root.write("etc/def", "default\n");
  ASSERT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", 0, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "default\n");
  root.write("usr/p", "changed\n");
  EXPECT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", 0, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "changed\n");
  EXPECT_EQ(MFILE_Copy("/webmail/etc/def", "/webmail/usr/p", MFILE_COPY_REPLACE, 0600), 0);
  EXPECT_EQ(root.read("usr/p"), "default\n");
  EXPECT_EQ(MFILE_Copy("/webmail/etc/none", "/webmail/usr/q", 0, 0600), -1);
  struct stat st {};
  ASSERT_EQ(::stat(root.path("usr/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
