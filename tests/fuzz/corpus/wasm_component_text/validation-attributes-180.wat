(component (import "a1:b/c" (implements "a2:b/c") (external-id "id") (instance))
  )
