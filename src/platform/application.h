// The running application as the platform sees it.
#pragma once

namespace velmira {

enum class ActivationPolicy { regular, accessory };

class Application {
 public:
  virtual ~Application() = default;
  // Asks the platform to end the application (the quit flow may still intervene).
  virtual void terminate() = 0;
  // Regular (a taskbar/Dock entry) or accessory (status item only); false when refused.
  virtual bool setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void activate() = 0;
};

}  // namespace velmira
