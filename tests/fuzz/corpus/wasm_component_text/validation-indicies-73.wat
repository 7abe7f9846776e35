(component (component
    (import "a" (instance $i (export "x" (core module))))
    (core instance (instantiate (module $i "x")))
  )
  (component
    (import "a" (instance $i (export "x" (component))))
    (instance (instantiate (component $i "x")))
  )
)
