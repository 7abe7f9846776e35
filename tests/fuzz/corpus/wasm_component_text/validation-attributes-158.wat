(component (type (component (import "a" (implements "not-valid") (instance)))))
