(component (import "[method]a.b" (func)))
