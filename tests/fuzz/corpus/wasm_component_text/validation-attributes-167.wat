(component (instance)
    (instance (export "x" (implements "a") (instance 0)))
  )
