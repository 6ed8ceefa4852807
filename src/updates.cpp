#include "src/updates.h"

namespace kq {

Task check_for_updates(AppHandle app) {
  (void)app;
  co_return;
}

}  // namespace kq
