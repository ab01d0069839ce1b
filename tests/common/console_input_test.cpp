// Reading one line from standard input: the line ends, the 64 KiB bound, the end of input.
#include "common/console_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

TEST(ReadLine, OneLineOfAtMost64KiB) {
  struct Case {
    const char* Name;
    std::string Input;
    std::optional<std::string> Want;
  };
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  const std::string max(65535, 'a');
  const Case cases[] = {
      {"newline", "ABC-123\nrest\n", "ABC-123"},
      {"carriage return before newline dropped", "  ABC \r\n", "  ABC "},
      {"lone carriage return kept", "A\rB\n", "A\rB"},
      {"last line without newline", "ABC", "ABC"},
      {"empty line", "\n", ""},
      {"end of input at once", "", std::nullopt},
      {"65536 bytes with the newline", max + "\n", max},
      {"65537 bytes with the newline", max + "a\n", std::nullopt},
      {"CRLF over the limit", max + "\r\n", std::nullopt},
      {"long line without newline", std::string(70000, 'b'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < c.Input.size()) {
        const ssize_t n = ::write(fds[1], c.Input.data() + done, c.Input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    const std::optional<std::string> got = readLine(fds[0]);
    ::close(fds[0]);  // a writer blocked on the rest of an over-long line fails and ends
    writer.join();
    EXPECT_EQ(got, c.Want);
  }
}
