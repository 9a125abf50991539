/* A process of four threads for the injected-thread tests: the main thread and three more, each
 * sleeping a millisecond at a time (every wake is a voluntary context switch the test can count)
 * until the process is killed. */
#include <pthread.h>
#include <stddef.h>
#include <time.h>

static void* Tick(void* unused)
{
    (void)unused;
    for (;;) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

int main(void)
{
    pthread_t threads[3];
    for (int i = 0; i < 3; ++i) {
        if (pthread_create(&threads[i], NULL, Tick, NULL) != 0) {
            return 1;
        }
    }
    Tick(NULL);
    return 0;
}
