(component (import "a:b/c@a.2" (func)))
