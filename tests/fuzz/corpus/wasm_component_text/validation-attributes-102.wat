(component (import "a" (implements "") (instance)))
