(component (import "f" (func $f))
    (core func $f' (canon lower (func $f) string-encoding=utf16 string-encoding=latin1+utf16))
  )
