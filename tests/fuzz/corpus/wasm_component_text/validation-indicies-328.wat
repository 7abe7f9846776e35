(component (component
    (core module
      (func (export "")))
    (import "a" (core module))
    (core module
      (func (export "") (result i32) i32.const 5))
    (import "b" (instance (export "a" (core module))))
    (alias export 0 "a" (core module))
  )
)
