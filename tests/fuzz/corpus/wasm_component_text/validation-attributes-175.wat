(component (import "a" (implements "a:b/c") (external-id "id") (func))
  )
