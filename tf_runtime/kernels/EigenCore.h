#pragma once
// <Eigen/Core> for code built with the runtime's flags. GCC 12's AVX-512
// headers initialise their "undefined" vectors from themselves, which raises
// false uninitialised-value warnings wherever Eigen's AVX-512 code is
// inlined; they are silenced for those headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Core>
#pragma GCC diagnostic pop
#else
#include <Eigen/Core>
#endif
