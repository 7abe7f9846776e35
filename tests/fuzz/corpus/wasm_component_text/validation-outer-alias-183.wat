(component $C (component $D)
    (type (component (alias outer $C $D (component $a))))
  )
