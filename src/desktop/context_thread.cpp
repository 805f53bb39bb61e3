/*
 * Runs the context builder on a dedicated pthread with a fixed stack size and waits for it with a
 * join, then moves the result out. The Job lives on the caller's stack and is read only after the
 * join, so the thread and the caller never use it at the same time. Any exception from the
 * builder, or a thread that cannot be created, ends the process through fail.
 */
#include "desktop/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace velor::desktop {

namespace {

struct Job {
    const std::function<context::ApplicationContext()>* build;
    std::optional<context::ApplicationContext> result;
    bool failed = false;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    pthread_setname_np(pthread_self(), "context-create");
    try {
        // An exception cannot cross into the joining thread, so it is caught here and only
        // flagged; its message is not kept.
        job->result = (*job->build)();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

[[noreturn]] void fail(const char* message, int err) {
    if (err)
        std::fprintf(stderr, "%s: %s\n", message, std::strerror(err));
    else
        std::fprintf(stderr, "%s\n", message);
    std::exit(101);
}

} // namespace

context::ApplicationContext
build_context_on_thread(const std::function<context::ApplicationContext()>& build) {
    Job job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_thread_stack);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (err)
        fail("unable to create thread with 8MiB stack", err);
    pthread_join(thread, nullptr);
    // Both the flag and an empty result lead to the same exit, without the builder's reason.
    if (job.failed || !job.result)
        fail("the generated application context failed during creation", 0);
    return std::move(*job.result);
}

} // namespace velor::desktop
