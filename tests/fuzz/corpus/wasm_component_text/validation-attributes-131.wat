(component (import "a" (external-id "x") (func))
    (import "a" (external-id "y") (func))
  )
