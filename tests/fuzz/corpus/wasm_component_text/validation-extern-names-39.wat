(component (import "a:b/c@2.b" (func)))
