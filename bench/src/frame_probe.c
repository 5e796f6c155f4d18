// Counts the frames a GLFW program shows. Preloaded (LD_PRELOAD) with
// QUENWOLD_FRAME_PROBE naming a file; after every glfwSwapBuffers the file
// holds one line: "frames first_ns last_ns loaded_ns window_ns", the times on
// CLOCK_MONOTONIC; loaded is when the program's libraries were all loaded,
// just before main, and window when glfwCreateWindow returned.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;
typedef struct GLFWmonitor GLFWmonitor;

static atomic_ullong frames;
static long long first_ns, loaded_ns, window_ns;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

__attribute__((constructor)) static void on_load(void) { loaded_ns = now_ns(); }

GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor,
                             GLFWwindow* share) {
    static GLFWwindow* (*real)(int, int, const char*, GLFWmonitor*, GLFWwindow*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "glfwCreateWindow");
    GLFWwindow* window = real(width, height, title, monitor, share);
    window_ns = now_ns();
    return window;
}

void glfwSwapBuffers(GLFWwindow* window) {
    static void (*real)(GLFWwindow*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "glfwSwapBuffers");
    real(window);

    const long long at = now_ns();
    const unsigned long long n = atomic_fetch_add(&frames, 1) + 1;
    if (n == 1) first_ns = at;
    const char* path = getenv("QUENWOLD_FRAME_PROBE");
    if (!path) return;
    char line[128];
    int length =
        snprintf(line, sizeof line, "%llu %lld %lld %lld %lld\n", n, first_ns, at, loaded_ns, window_ns);
    // Written whole under a temporary name and moved, so a reader never sees half a line.
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)length);
    close(fd);
    if (written == length) rename(tmp, path);
}
