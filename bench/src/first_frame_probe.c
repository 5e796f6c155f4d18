// Preloaded (LD_PRELOAD) into a GLFW program: at its first glfwSwapBuffers it
// reads the frame about to be shown and, once the swap has returned, writes
// QUENWOLD_FIRST_FRAME: "P6 width height 255\n" and the frame's rows top down
// (a PPM image), preceded by one line "first_swap_ns" on CLOCK_MONOTONIC. Later
// swaps pass straight through.
#define _GNU_SOURCE
#include <GL/gl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;

static int swapped;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

void glfwSwapBuffers(GLFWwindow* window) {
    static void (*real)(GLFWwindow*);
    static void (*framebuffer_size)(GLFWwindow*, int*, int*);
    if (!real) {
        *(void**)&real = dlsym(RTLD_NEXT, "glfwSwapBuffers");
        *(void**)&framebuffer_size = dlsym(RTLD_NEXT, "glfwGetFramebufferSize");
    }
    if (swapped++) {
        real(window);
        return;
    }
    int width = 0, height = 0;
    framebuffer_size(window, &width, &height);
    size_t row = (size_t)width * 3, size = row * (size_t)height;
    unsigned char* pixels = malloc(size);
    if (pixels) {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    }
    real(window);
    const long long at = now_ns();

    const char* path = getenv("QUENWOLD_FIRST_FRAME");
    if (!path || !pixels) return;
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return;
    FILE* out = fopen(tmp, "wb");
    if (!out) return;
    fprintf(out, "%lld\nP6 %d %d 255\n", at, width, height);
    // OpenGL's rows are bottom up.
    for (int y = height - 1; y >= 0; --y) fwrite(pixels + (size_t)y * row, 1, row, out);
    free(pixels);
    // Written whole under a temporary name and moved, so a reader never sees half of it.
    if (fclose(out) == 0) rename(tmp, path);
}
