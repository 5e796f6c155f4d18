#include "ui/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <memory>
#include <mutex>
#include <string>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"
#include "ui/app.hpp"

namespace quenwold {
namespace {

constexpr int window_width = 520, window_height = 380;
constexpr int min_width = 420, min_height = 300;
// One frame per wake-up is not enough: ImGui needs a second one to see a click
// whose press and release came in one batch, and to lay out a scroll bar that
// appeared in the first.
constexpr int frames_per_wakeup = 2;

// GLFW reports errors through a callback, possibly on a worker's thread (a
// repaint request); the last description is what a failed call returns.
struct ErrorSlot {
    std::mutex lock;
    std::string last;
};
// Never destroyed: a worker may still ask for a frame while the process ends.
ErrorSlot& errors() {
    static auto* slot = new ErrorSlot;
    return *slot;
}
void on_glfw_error(int, const char* description) {
    std::lock_guard guard(errors().lock);
    errors().last = description ? description : "unknown GLFW error";
}
std::string last_glfw_error() {
    std::lock_guard guard(errors().lock);
    return errors().last;
}

// Repaint requests come from worker threads and must not race glfwTerminate:
// they post only while the window is open, under this lock.
struct Wakeup {
    std::mutex lock;
    bool open = false;
};
Wakeup& wakeup() {
    static auto* w = new Wakeup;
    return *w;
}
void request_frame() {
    std::lock_guard guard(wakeup().lock);
    if (wakeup().open) glfwPostEmptyEvent();
}
void set_open(bool open) {
    std::lock_guard guard(wakeup().lock);
    wakeup().open = open;
}

struct KeyPresses {
    int enter = 0;
};
// Installed before ImGui's callbacks, which chain to it.
void on_key(GLFWwindow* window, int key, int, int action, int) {
    if (action != GLFW_PRESS || (key != GLFW_KEY_ENTER && key != GLFW_KEY_KP_ENTER)) return;
    if (auto* presses = static_cast<KeyPresses*>(glfwGetWindowUserPointer(window))) ++presses->enter;
}

struct GlfwSession {
    ~GlfwSession() { glfwTerminate(); }
};
struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

struct ImGuiSession {
    ImGuiSession() {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;  // nothing of the window is kept between runs
    }
    ~ImGuiSession() { ImGui::DestroyContext(); }
};
struct BackendSession {
    bool glfw = false, opengl = false;
    ~BackendSession() {
        if (opengl) ImGui_ImplOpenGL3_Shutdown();
        if (glfw) ImGui_ImplGlfw_Shutdown();
    }
};

void draw_one_frame(GLFWwindow* window, LauncherApp& app, const WindowContext& context, KeyPresses& presses) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const FrameInput input{presses.enter > 0};
    presses.enter = 0;
    draw_frame(app, context, input);
    ImGui::Render();

    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(12 / 255.0f, 11 / 255.0f, 10 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

Expected<void, std::string> run_window() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return unexpected(last_glfw_error());
    GlfwSession glfw;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Quenwold");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "Quenwold");
    WindowHandle window{glfwCreateWindow(window_width, window_height, "Quenwold", nullptr, nullptr)};
    if (!window) return unexpected(last_glfw_error());
    glfwSetWindowSizeLimits(window.get(), min_width, min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);

    KeyPresses presses;
    glfwSetWindowUserPointer(window.get(), &presses);
    glfwSetKeyCallback(window.get(), on_key);

    ImGuiSession imgui;
    BackendSession backends;
    backends.glfw = ImGui_ImplGlfw_InitForOpenGL(window.get(), true);
    backends.opengl = ImGui_ImplOpenGL3_Init("#version 130");
    if (!backends.glfw || !backends.opengl)
        return unexpected(std::string("the OpenGL renderer could not start"));

    GLFWwindow* raw = window.get();
    const WindowContext context{RepaintHandle{request_frame},
                                [raw] { glfwSetWindowShouldClose(raw, GLFW_TRUE); }};
    set_open(true);
    LauncherApp app = create_launcher_app(context);

    // Event-driven: draw, then sleep until input or a repaint request.
    while (!glfwWindowShouldClose(raw)) {
        for (int i = 0; i < frames_per_wakeup && !glfwWindowShouldClose(raw); ++i)
            draw_one_frame(raw, app, context, presses);
        if (!glfwWindowShouldClose(raw)) glfwWaitEvents();
    }
    set_open(false);
    return {};
}

}  // namespace quenwold
