/*
 * Reads a JSON request body in up to three steps: a size check, then a SAX pass through DepthCheck
 * that builds nothing, then a full parse into an ordered tree. The SAX pass stops as soon as
 * nesting goes past max_json_depth. When it fails, the too_deep flag that DepthCheck leaves behind
 * tells a depth refusal from text that is not JSON.
 */
#include "json_body.h"

namespace kq::site {

namespace {

// Checks the nesting while reading, and keeps nothing.
class DepthCheck : public nlohmann::ordered_json::json_sax_t {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::ordered_json::exception&) override {
    return false;
  }

 private:
  bool enter() {
    // Objects and arrays count together, so with a limit of 64 the 65th nested opening bracket
    // sets too_deep, and returning false ends the SAX parse at once.
    too_deep = ++depth_ > max_json_depth;
    return !too_deep;
  }
  bool leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
};

}  // namespace

std::variant<nlohmann::ordered_json, JsonBodyProblem> read_json_body(std::string_view body) {
  if (body.size() > max_json_body) return JsonBodyProblem::too_large;
  DepthCheck check;
  if (!nlohmann::ordered_json::sax_parse(body, &check)) {
    return check.too_deep ? JsonBodyProblem::too_deep : JsonBodyProblem::not_json;
  }
  auto value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (value.is_discarded()) return JsonBodyProblem::not_json;
  return value;
}

}  // namespace kq::site
