(component (import "a" (external-id "same") (func))
    (import "a" (external-id "same") (func))
  )
