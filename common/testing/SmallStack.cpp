/*
 * Runs the body on a new pthread of the given stack size and joins it, so the call returns only
 * when the body has ended.
 */
#include "common/testing/SmallStack.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace Morvane::Testing {

namespace {

struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
};

void* RunJob(void* argument)
{
    auto* job = static_cast<Job*>(argument);
    try {
        (*job->body)();
    } catch (...) {
        // An exception that left a thread's start function would end the program, so it is carried
        // back in the job.
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void RunOnSmallStack(const std::function<void()>& body, std::size_t stackBytes)
{
    Job job{&body, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, &RunJob, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        throw std::runtime_error("cannot start a thread with a small stack: error " + std::to_string(started));
    }
    // The job lives in this frame, so the join must come before it is read or goes away.
    pthread_join(thread, nullptr);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

}  // namespace Morvane::Testing
