// A system that refuses new threads, for tests of what the bridge does then: preloaded into a
// child process, it lets the first QUARVEL_THREADS_BEFORE_FAILURE std::threads start and refuses
// every later one as the C++ library does when pthread_create fails (std::system_error, EAGAIN).
// Only std::thread is refused: nats.c's and Python's threads start as usual.
#define _GLIBCXX_THREAD_IMPL 1  // the members of std::thread, as the C++ library itself defines them
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kStartThread = "_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE";

long threadsBeforeFailure() {
    const char* text = std::getenv("QUARVEL_THREADS_BEFORE_FAILURE");
    return text != nullptr ? std::strtol(text, nullptr, 10) : -1;  // unset: none refused
}

std::atomic<long> started{0};

} // namespace

// Every std::thread constructor calls this member of the C++ library; preloaded ahead of the
// library, this definition is the one the process uses.
void std::thread::_M_start_thread(std::thread::_State_ptr state, void (*depend)()) {
    static const long allowed = threadsBeforeFailure();
    if (allowed >= 0 && started.fetch_add(1) >= allowed) {
        throw std::system_error(EAGAIN, std::generic_category());
    }
    using StartThread = void (*)(std::thread*, std::thread::_State_ptr, void (*)());
    static const auto real = reinterpret_cast<StartThread>(dlsym(RTLD_NEXT, kStartThread));
    if (real == nullptr) {
        std::abort();
    }
    real(this, std::move(state), depend);
}
