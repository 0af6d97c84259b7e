// A small plug-in on the kit for the glue tests: what it saw is kept in KitProbe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "factory_base.h"

struct KitProbe {
  static std::vector<std::string>
      events;  // "attached", "detached", "ready", "shutdown", "api gone"
  static FB::VariantMap params;
  static std::shared_ptr<FB::DOMWindow> window;  // kept past the instance, as a plug-in may
  static bool windowlessAsked;
};

class ProbeAPI : public FB::JSAPIAuto {
 public:
  explicit ProbeAPI(const FB::BrowserHostPtr& host);
  ~ProbeAPI() override;
  int32_t twice(int32_t value) { return value * 2; }
  std::vector<FB::variant> letters() { return {FB::variant(u"a"), FB::variant(u"b")}; }
  void alert(const std::u16string& text);
};
