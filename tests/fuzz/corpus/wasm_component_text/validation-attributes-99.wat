(component (import "a" (implements "not-valid") (instance)))
