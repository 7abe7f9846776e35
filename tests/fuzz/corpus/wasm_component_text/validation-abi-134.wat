(component (import "f" (func $f))
    (core func $f' (canon lower (func $f) string-encoding=utf8 string-encoding=utf16))
  )
