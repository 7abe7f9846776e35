(component (component
    (import "a" (instance $foo
      (export "v" (component))
      (export "m" (core module))))
    (export "v" (component $foo "v"))
    (export "w" (core module $foo "m"))
  )
)
