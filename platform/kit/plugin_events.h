// Plug-in window events and the objects they come from. The NPAPI glue hands them to
// FB::PluginCore::dispatchWindowEvent; tests make them directly to inject events.
//
// How a plug-in uses them: in its dispatchWindowEvent it tests the event's kind and the source's
// kind, e.g.
//   if (auto* down = event->get<FB::MouseDownEvent>())
//     if (auto* window = source->get<FB::PluginWindow>()) return handleMouseDown(down, window);
#pragma once

#include <cstdint>

namespace FB {

class PluginEvent {
 public:
  virtual ~PluginEvent();
  template <class T>
  bool validType() const {
    return dynamic_cast<const T*>(this) != nullptr;
  }
  // This event as kind T, or null when it is of another kind.
  template <class T>
  T* get() {
    return dynamic_cast<T*>(this);
  }
};

class MouseButtonEvent : public PluginEvent {
 public:
  enum MouseButton { MouseButton_None, MouseButton_Left, MouseButton_Middle, MouseButton_Right };
  MouseButtonEvent(MouseButton button, int32_t x, int32_t y) : m_Btn(button), m_x(x), m_y(y) {}
  MouseButton m_Btn;
  int32_t m_x;
  int32_t m_y;
};

class MouseDownEvent : public MouseButtonEvent {
 public:
  using MouseButtonEvent::MouseButtonEvent;
};

class MouseUpEvent : public MouseButtonEvent {
 public:
  using MouseButtonEvent::MouseButtonEvent;
};

class MouseMoveEvent : public PluginEvent {
 public:
  MouseMoveEvent(int32_t x, int32_t y) : m_x(x), m_y(y) {}
  int32_t m_x;
  int32_t m_y;
};

// The plug-in window has been given to the plug-in, or is being taken away.
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

// Whatever sends events to a plug-in.
class PluginEventSource {
 public:
  virtual ~PluginEventSource();
  template <class T>
  bool validType() const {
    return dynamic_cast<const T*>(this) != nullptr;
  }
  template <class T>
  T* get() {
    return dynamic_cast<T*>(this);
  }
};

// Where the browser places an instance: the values of its NPWindow.
struct WindowContext {
  void* window = nullptr;  // X window id or drawable; null for a windowless instance
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The plug-in window of one instance (windowed or windowless), made by the factory.
class PluginWindow : public PluginEventSource {
 public:
  PluginWindow(const WindowContext& context, bool windowless)
      : context_(context), windowless_(windowless) {}
  bool isWindowless() const { return windowless_; }
  const WindowContext& context() const { return context_; }
  void setContext(const WindowContext& context) { context_ = context; }

 private:
  WindowContext context_;
  bool windowless_;
};

}  // namespace FB
