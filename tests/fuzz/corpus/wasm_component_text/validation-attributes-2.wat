(component (import "a" (implements "a:b/c") (instance))
  (import "b" (implements "a:b/c") (instance))
  (import "c" (implements "a:b/c@1.0.0") (instance))
  (import "my-label" (implements "ns:pkg/iface") (instance))

  (instance $a)

  (export "a" (implements "a:b/c") (instance $a))
  (export "b" (implements "a:b/c") (instance $a))
  (export "c" (implements "a:b/c@1.0.0") (instance $a))
  (export "my-label" (implements "ns:pkg/iface") (instance $a))

  (type (instance
    (export "a" (implements "a:b/c") (instance))
  ))
  (type (component
    (import "a" (implements "a:b/c") (instance))
    (export "a" (implements "a:b/c") (instance))
  ))

  (instance
    (export "a" (implements "a:b/c") (instance $a))
  )
)
