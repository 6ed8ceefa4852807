// The URL opener facility: hands a URL to the system's default handler.
#pragma once

#include <functional>
#include <string>

#include "app.h"

namespace kq {

using OpenWithDefaultHandler = std::function<Result<void>(const std::string& url)>;

// Declares the command "plugin:opener|open_url" and adds the page script that turns link clicks meant
// for a new window into calls of it.
class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(OpenWithDefaultHandler open) : Plugin("opener"), open_(std::move(open)) {}
  Result<void> initialize(AppHandle& app, const Json* settings) override;

 private:
  OpenWithDefaultHandler open_;
};

// The URL's full text goes to the system; its error comes back (callers may ignore it). The access
// authority does not govern this: it is for the program's own code.
Result<void> open_externally(const AppHandle& app, const std::string& url);

}  // namespace kq
