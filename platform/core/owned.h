// An owner for what a C library hands out with a release function of its own (g_object_unref,
// gcry_mpi_release, ...).
#pragma once

#include <memory>

namespace kq {

template <auto release>
struct ReleaseWith {
  template <class T>
  void operator()(T* owned) const {
    release(owned);
  }
};

// `T` is the type the library's handle points to.
template <class T, auto release>
using Owned = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace kq
