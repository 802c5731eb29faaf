// A callback value that holds an object together with one of its methods,
// the counterpart of the class library's method pointers (closures). It
// counts as set when its method part is set; calling it calls that method on
// that object, synchronously. Copyable; holds no ownership of the object.
//
//   BoundMethod<const UnicodeString&> cb = Bind(&window, &Window::OnRemoved);
//   if (cb.IsSet()) cb(path);
//
// Tests and non-class receivers may use FromFunction, which counts as set
// when the function is not empty.
#pragma once

#include <functional>
#include <utility>

template <typename... Args>
class BoundMethod {
 public:
  BoundMethod() = default;

  template <typename T>
  BoundMethod(T* object, void (T::*method)(Args...))
      : object_(object), set_(method != nullptr) {
    if (method != nullptr) {
      call_ = [object, method](Args... args) {
        (object->*method)(std::forward<Args>(args)...);
      };
    }
  }

  static BoundMethod FromFunction(std::function<void(Args...)> function) {
    BoundMethod bound;
    bound.set_ = static_cast<bool>(function);
    bound.call_ = std::move(function);
    return bound;
  }

  bool IsSet() const { return set_; }
  explicit operator bool() const { return set_; }
  // The object part (null for FromFunction values).
  const void* Object() const { return object_; }

  // Precondition: IsSet().
  void operator()(Args... args) const { call_(std::forward<Args>(args)...); }

 private:
  const void* object_ = nullptr;
  bool set_ = false;
  std::function<void(Args...)> call_;
};

template <typename T, typename... Args>
BoundMethod<Args...> Bind(T* object, void (T::*method)(Args...)) {
  return BoundMethod<Args...>(object, method);
}
