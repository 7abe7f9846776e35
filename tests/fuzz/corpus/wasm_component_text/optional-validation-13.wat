(component (import "f" (func $f))
    (canon optional.present (func $f) (core global)))
