// The least a GLFW program can do to show the launcher's window: the same
// 520 x 380 window with the same OpenGL 3.0 context and window hints, cleared
// to the launcher's fill and swapped once. The first-frame benchmark measures
// the launcher against it.
#include <GLFW/glfw3.h>
#include <stdio.h>

int main(void) {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Quenwold");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Quenwold");
    GLFWwindow* window = glfwCreateWindow(520, 380, "Quenwold", NULL, NULL);
    if (!window) {
        glfwTerminate();
        return 1;
    }
    glfwSetWindowSizeLimits(window, 420, 300, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(12 / 255.0f, 11 / 255.0f, 10 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    // Stays until the benchmark ends it, as the launcher does.
    while (!glfwWindowShouldClose(window)) glfwWaitEvents();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
