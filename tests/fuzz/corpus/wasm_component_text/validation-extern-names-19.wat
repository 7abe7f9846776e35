(component (import "wasi:http/types@1.0.0" (func))
    (import "wasi:http/types@1.0.0" (func)))
