// The process settings of the service, as the process has them after its first step: in a child
// of the test, so that the test process keeps its own.
#include "serving/process_settings.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources.hpp"
#include "support/process.hpp"

namespace pellucor::serving {
namespace {

TEST(ProcessSettings, EverySettingIsMadeByTheFirstStep) {
  enum : int {
    kOk,
    kSetUp,
    kPipeNotIgnored,
    kNoBusHandler,
    kMaskNotPrivate,
    kLimitNotRaised,
    kTooManyArenas
  };
  const int result = test::in_child_process([] {
    // As a process starts: default dispositions, an open mask, the usual soft limit.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGPIPE, &fallback, nullptr);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::umask(022);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 256) return int{kSetUp};
    limit.rlim_cur = 200;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return int{kSetUp};

    apply_process_settings();

    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != SIG_IGN) return int{kPipeNotIgnored};
    ::sigaction(SIGBUS, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction == nullptr) return int{kNoBusHandler};
    if (::umask(0) != 077) return int{kMaskNotPrivate};
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur != limit.rlim_max) return int{kLimitNotRaised};

    // Many threads that allocate at the same time share the few arenas (glibc's own report of
    // its heaps counts them).
    constexpr int kThreads = 16;
    std::latch all_allocated(kThreads);
    std::latch counted(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        void* block = std::malloc(4096);
        all_allocated.count_down();
        counted.wait();
        std::free(block);
      });
    }
    all_allocated.wait();
    char* report = nullptr;
    std::size_t report_size = 0;
    FILE* out = ::open_memstream(&report, &report_size);
    ::malloc_info(0, out);
    std::fclose(out);
    counted.count_down();
    for (auto& thread : threads) thread.join();
    std::size_t arenas = 0;
    for (auto at = std::string_view(report).find("<heap nr="); at != std::string_view::npos;
         at = std::string_view(report).find("<heap nr=", at + 1)) {
      ++arenas;
    }
    std::free(report);
    if (arenas == 0 || arenas > platform::kAllocatorArenas) return int{kTooManyArenas};
    return int{kOk};
  });
  EXPECT_EQ(result, kOk);
}

}  // namespace
}  // namespace pellucor::serving
