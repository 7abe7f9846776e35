(component (import "f" (func $f))
    (core func $f' (canon lower (func $f) (memory 0)))
  )
