// Early-return helpers for std::expected inside the 7z reader's own sources (not installed in
// any public header).
#pragma once

#define SZ_TRY(var, expr)                                          \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

#define SZ_CHECK(expr)                                                 \
  do {                                                                 \
    auto check_result_ = (expr);                                       \
    if (!check_result_) return std::unexpected(check_result_.error()); \
  } while (0)
