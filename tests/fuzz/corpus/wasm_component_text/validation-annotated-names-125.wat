(component (import "[static]a.b" (instance)))
