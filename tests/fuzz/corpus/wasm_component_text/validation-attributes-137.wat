(component (import "a" (func))
    (import "a" (external-id "id") (func))
  )
