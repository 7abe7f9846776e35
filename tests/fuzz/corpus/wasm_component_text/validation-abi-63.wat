(component (import "f" (func $f (param "p" (list u8))))
    (core func $f' (canon lower (func $f)))
  )
