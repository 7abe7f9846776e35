(component (component
    (type (export "foo") u8)
    (core module (export "x"))
  )
)
