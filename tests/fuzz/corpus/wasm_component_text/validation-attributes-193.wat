(component (instance)
    (instance (export "x" (implements "a") (external-id "id") (instance 0)))
  )
